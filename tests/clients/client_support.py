"""Helpers for the Python client tests: a tolvar process on free loopback
ports in a temporary directory, killed by its PID when the test ends."""

import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77


def env(name):
    value = os.environ.get(name)
    if not value:
        sys.exit(f"{name} must be set (CTest sets it)")
    return value


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def is_listening(port):
    """Some socket listens on `port` of all IPv4 interfaces (from
    /proc/net/tcp, without connecting)."""
    local = f"00000000:{port:04X}"
    with open("/proc/net/tcp", encoding="ascii") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[1] == local and fields[3] == "0A":
                return True
    return False


class Server:
    """tolvar started with `args` in `directory`; standard output and error
    go to files there; `descriptors` sets its descriptor limit, `extra_env` is
    added to its environment."""

    def __init__(self, directory, args, name="tolvar", descriptors=None, extra_env=None):
        self.directory = directory
        self.log_path = os.path.join(directory, name + ".log")
        self.err_path = os.path.join(directory, name + ".err")
        environment = dict(os.environ, **(extra_env or {}))

        def limit_descriptors():
            if descriptors is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

        with open(self.log_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(
                [env("TOLVAR_BINARY"), *args], cwd=directory, stdout=out, stderr=err,
                env=environment, preexec_fn=limit_descriptors)

    def wait_listening(self, *ports, limit=10.0):
        end = time.monotonic() + limit
        for port in ports:
            while not is_listening(port):
                if time.monotonic() > end or self.process.poll() is not None:
                    raise RuntimeError(f"port {port} did not open: {self.errors()}")
                time.sleep(0.05)

    def log(self):
        with open(self.log_path, "rb") as out:
            return out.read().decode("utf-8", "replace")

    def errors(self):
        with open(self.err_path, "rb") as err:
            return err.read().decode("utf-8", "replace")

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, 9)
        self.process.wait(timeout=10)


class Workspace:
    """A temporary directory and the servers started in it; everything is
    stopped and removed on exit."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="tolvar-client.")
        self.servers = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for server in self.servers:
            server.stop()
        shutil.rmtree(self.path, ignore_errors=True)
        return False

    def write(self, relative, content):
        path = os.path.join(self.path, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content if isinstance(content, bytes) else content.encode())
        return path

    def start(self, args, name="tolvar", descriptors=None, extra_env=None):
        """tolvar with `args`; `descriptors` sets its descriptor limit,
        `extra_env` is added to its environment."""
        server = Server(self.path, args, name, descriptors, extra_env)
        self.servers.append(server)
        return server


def yaml_config(hosts, loglevel="debug"):
    """A configuration with `hosts`: (key, settings dict) pairs."""
    lines = ["hosts:"]
    for key, settings in hosts:
        lines.append(f'  "{key}":')
        for name, value in settings.items():
            lines.append(f'    {name}: "{value}"')
    lines += ["ssl: {}", f"loglevel: {loglevel}", ""]
    return "\n".join(lines)
