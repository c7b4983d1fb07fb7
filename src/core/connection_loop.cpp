#include "core/connection_loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/thread_pool.hpp"
#include "http1/exchange.hpp"
#include "http2/http2_connection.hpp"
#include "lib/file_descriptor.hpp"
#include "lib/limits.hpp"
#include "lib/listen_address.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "store/round_documents.hpp"

namespace tolvar {

using SteadyClock = std::chrono::steady_clock;

// Connections handed back to the loop by the workers: one queue under a
// mutex and one wake-up (an eventfd). A connection crosses whole; once the
// loop has ended, the inbox refuses and the worker's connection is closed
// where it is.
namespace {

// A stream job's place in its loop's count of them, given back wherever the
// job ends: answered, dropped for a stream that has gone, or dropped with a
// loop that has ended.
class JobPlace {
 public:
  explicit JobPlace(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
    if (count_) count_->fetch_add(1);
  }
  ~JobPlace() { release(); }
  JobPlace(JobPlace&& other) noexcept : count_(std::move(other.count_)) {}
  JobPlace& operator=(JobPlace&& other) noexcept {
    if (this != &other) {
      release();
      count_ = std::move(other.count_);
    }
    return *this;
  }
  JobPlace(const JobPlace&) = delete;
  JobPlace& operator=(const JobPlace&) = delete;

 private:
  void release() {
    if (count_) count_->fetch_sub(1);
    count_.reset();
  }
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

}  // namespace

// The request of one HTTP/2 stream on its way to an answer away from the
// loop: queued for a worker, on one, or waiting in the hashing pool for a
// tag, for the connection at `connection` with `serial` (which tells it
// from a later one at the same address). It crosses threads whole.
struct ConnectionLoop::StreamJob {
  Connection* connection;
  std::uint64_t serial;
  std::int32_t stream_id;
  SharedRequest request;
  std::shared_ptr<StreamTicket> ticket;
  // What the passes so far found, as for an HTTP/1.1 request.
  DocumentTags tags;
  // The place in the descriptor budget for the file the answer may send.
  DescriptorShare descriptor;
  JobPlace place;
};

struct ConnectionLoop::Inbox {
  // The answer of one HTTP/2 stream, with its place in the descriptor budget.
  struct StreamAnswer {
    Connection* connection;
    std::uint64_t serial;
    std::int32_t stream_id;
    Response response;
    DescriptorShare descriptor;
  };
  struct Arrivals {
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<StreamAnswer> answers;
    // Stream jobs whose tag has been read: they go to a worker again.
    std::vector<StreamJob> resumed;
  };

  FileDescriptor wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex mutex;
  Arrivals arrived;
  bool open = true;
  std::atomic<bool> stop_requested{false};
  // A drain asked for by another thread, taken by the loop (under `mutex`).
  struct DrainRequest {
    Deadline until;
    std::shared_ptr<DrainTally> tally;
  };
  std::optional<DrainRequest> drain_request;

  void request_drain(DrainRequest request) {
    {
      const std::lock_guard lock(mutex);
      drain_request = std::move(request);
    }
    notify();
  }

  std::optional<DrainRequest> take_drain_request() {
    const std::lock_guard lock(mutex);
    return std::exchange(drain_request, std::nullopt);
  }

  void hand_back(std::unique_ptr<Connection> connection) {
    bool first = false;
    {
      const std::lock_guard lock(mutex);
      if (!open) return;  // `connection` closes here, on the worker
      first = empty();
      arrived.connections.push_back(std::move(connection));
    }
    // Arrivals already waiting have woken the loop, which takes them all at
    // once: one wake-up per batch, not per arrival.
    if (first) notify();
  }

  void deliver(StreamAnswer answer) {
    bool first = false;
    {
      const std::lock_guard lock(mutex);
      if (!open) return;  // the answer (and its file) goes here, on the worker
      first = empty();
      arrived.answers.push_back(std::move(answer));
    }
    if (first) notify();
  }

  void resume(StreamJob job) {
    bool first = false;
    {
      const std::lock_guard lock(mutex);
      if (!open) return;  // the job (and its files) goes here
      first = empty();
      arrived.resumed.push_back(std::move(job));
    }
    if (first) notify();
  }

  bool empty() const {
    return arrived.connections.empty() && arrived.answers.empty() && arrived.resumed.empty();
  }

  void notify() {
    const std::uint64_t one = 1;
    // The counter cannot overflow in practice; a failed write still leaves
    // the earlier, unread wake-up in place.
    [[maybe_unused]] const ssize_t written = ::write(wake.get(), &one, sizeof(one));
  }

  Arrivals take_all() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(wake.get(), &count, sizeof(count));
    const std::lock_guard lock(mutex);
    return std::exchange(arrived, {});
  }

  void close() {
    Arrivals dropped;
    const std::lock_guard lock(mutex);
    open = false;
    std::swap(dropped, arrived);
  }
};

struct ConnectionLoop::State {
  State(Socket listening, PortSettings port, DescriptorBudget& descriptors)
      : listener(std::move(listening)),
        settings(std::move(port)),
        budget(descriptors),
        epoll(::epoll_create1(EPOLL_CLOEXEC)),
        inbox(std::make_shared<Inbox>()),
        count(std::make_shared<ConnectionCount>([wake = inbox] { wake->notify(); })) {}

  Socket listener;
  const PortSettings settings;
  DescriptorBudget& budget;
  FileDescriptor epoll;
  const std::shared_ptr<Inbox> inbox;
  const std::shared_ptr<ConnectionCount> count;
  // Draining: until when, who hears of it, and when HTTP/2 connections that
  // were warned stop taking new streams.
  std::optional<Inbox::DrainRequest> drain;
  std::optional<Deadline> h2_refuse_at;
  // A connection the loop owns and the deadline it is filed under in the
  // timer structure.
  struct Owned {
    std::unique_ptr<Connection> connection;
    Deadline filed;
  };
  std::unordered_map<Connection*, Owned> owned;
  // The one timer structure: every owned connection by its deadline.
  std::set<std::pair<Deadline, Connection*>> deadlines;
  bool accepting = false;
  std::optional<Deadline> accept_again;
  std::array<char, read_chunk_bytes> scratch{};
  // HTTP/2 connections whose turn ended with input perhaps left (by serial):
  // stepped again in the next round without waiting for a readiness report.
  std::vector<std::pair<Connection*, std::uint64_t>> again;
  // The loop's stream jobs wherever they are (h2_max_stream_jobs).
  const std::shared_ptr<std::atomic<std::size_t>> stream_jobs =
      std::make_shared<std::atomic<std::size_t>>(0);
  // Declared last: destroyed first, so no worker runs once the rest goes.
  std::unique_ptr<ThreadPool> pool;

  void watch_listener(bool on);
  bool has_idle_connection() const;
  void close_longest_idle();
  void accept_all(SteadyClock::time_point now);
  void adopt(std::unique_ptr<Connection> connection, SteadyClock::time_point now,
             std::optional<Next> next = std::nullopt);
  void step(Connection* connection, SteadyClock::time_point now);
  // A complete head (queue): answered here by the quick handler when it can
  // be without waiting; otherwise still queue.
  Next answer_here(Connection* connection, Next next, SteadyClock::time_point now);
  void apply(Connection* connection, Next next, SteadyClock::time_point now);
  void set_interest(Connection* connection, std::uint32_t events);
  // Whether the loop answers requests itself (a quick handler).
  bool loop_answers() const { return static_cast<bool>(settings.quick_handler); }
  static std::uint32_t http2_events(Connection& connection);
  void file_deadline(Connection* connection);
  void take_handed_back(SteadyClock::time_point now);
  // HTTP/2: answers each completed request of the connection here when
  // the quick handler can (true when it answered any), and queues a job for
  // each of the others, with a place in the descriptor budget for its file;
  // a request beyond the budget or h2_max_stream_jobs is refused.
  bool dispatch_streams(Connection* connection, SteadyClock::time_point now);
  // An HTTP/2 connection's turn: its session, then the requests it
  // completed; answers made here go out in the same turn.
  Next step_http2(Connection* connection, SteadyClock::time_point now);
  void queue_stream(StreamJob job);
  // One place in the budget, made by closing the longest idle connection
  // when the budget is spent; false when there is none to close.
  bool take_descriptor();
  // On a worker: answers a stream's request, parks it in the hashing pool
  // while a tag is read, or drops it when its stream has gone.
  static void answer_stream(StreamJob job, const std::shared_ptr<Inbox>& inbox,
                            const PortSettings& settings);
  void step_again(SteadyClock::time_point now);
  std::uint64_t next_serial = 0;
  void close(Connection* connection);
  void queue(Connection* connection);
  // On a worker: answers the connection's request, parks it in the hashing
  // pool while a tag is read, or hands it back to the loop to finish.
  static void serve_on_worker(std::unique_ptr<Connection> owner,
                              const std::shared_ptr<Inbox>& inbox, const PortSettings& settings);
  void expire_due(SteadyClock::time_point now);
  void start_draining(Inbox::DrainRequest request, SteadyClock::time_point now);
  // Ends a draining loop's connection that waits for a head.
  void end_waiting(Connection* connection, SteadyClock::time_point now);
  void refuse_new_streams(SteadyClock::time_point now);
  // Whether a draining loop is done: true when no connection is left, or
  // at the drain limit, once it has cut those left.
  bool drained(SteadyClock::time_point now);
  int wait_milliseconds(SteadyClock::time_point now) const;
};

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Errors of accept that concern one connection or a passing condition,
// never the listening socket (accept(2) lists the network errors that are to
// be treated like EAGAIN).
bool retry_at_once(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

bool is_resource_error(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Until its head is complete a connection is registered one-shot where its
// requests go to workers: after the event that completes the head nothing
// more fires, so it can go to a worker without a call to take it out of the
// epoll set. Where the loop answers requests itself (`loop_answers`), most
// connections stay with the loop from one request to the next, and a
// level-triggered registration that stays as it is costs no call per
// request; the rare hand-over to a worker takes it out. Writing and
// lingering, which the loop alone does, are level-triggered.
std::uint32_t waiting_events(const Connection& connection, std::uint32_t events,
                             bool loop_answers) {
  const bool before_head = connection.state == ConnectionState::reading_proxy ||
                           connection.state == ConnectionState::handshaking ||
                           connection.state == ConnectionState::reading_head;
  return before_head && !loop_answers ? events | EPOLLONESHOT : events;
}

// The data word of the listening socket and of the wake-up in epoll; a
// connection's is its address.
constexpr std::uint64_t listener_mark = 1;
constexpr std::uint64_t inbox_mark = 2;

}  // namespace

void ConnectionLoop::State::watch_listener(bool on) {
  if (on == accepting) return;
  epoll_event event{};
  // Not EPOLLEXCLUSIVE, though loops may share the socket: a loop woken
  // alone that stops watching before it accepts (it drains, or is at the
  // budget) would leave the connection waiting for a later arrival, in this
  // process or in the one a reload started. With a few loops, waking all of
  // them costs a failed accept each.
  event.events = EPOLLIN;
  event.data.u64 = listener_mark;
  const int operation = on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL;
  if (::epoll_ctl(epoll.get(), operation, listener.get(), &event) != 0) fail("epoll_ctl");
  accepting = on;
}

namespace {

// Idle: a kept connection between requests, or an HTTP/2 connection with
// nothing going on. Either may be closed to make room for a new one.
bool is_idle(const Connection& connection) {
  return (connection.state == ConnectionState::reading_head ||
          connection.state == ConnectionState::http2) &&
         connection.idle;
}

}  // namespace

bool ConnectionLoop::State::has_idle_connection() const {
  return std::any_of(deadlines.begin(), deadlines.end(),
                     [](const auto& filed) { return is_idle(*filed.second); });
}

void ConnectionLoop::State::close_longest_idle() {
  // Idle connections all wait the same time, so the earliest deadline among
  // them belongs to the one idle longest.
  const auto found = std::find_if(deadlines.begin(), deadlines.end(),
                                  [](const auto& filed) { return is_idle(*filed.second); });
  if (found == deadlines.end()) return;
  log_debug("Kept connection closed to make room");
  close(found->second);
}

void ConnectionLoop::State::accept_all(SteadyClock::time_point now) {
  for (bool first = true;; first = false) {
    // A loop that shares its socket takes one connection per round and
    // leaves the next to a sibling that waits, or to its own next round.
    if (settings.shared_listener && !first) return;
    // At the budget, an idle kept connection gives way to a new one, but
    // only once one has actually come.
    const bool counted = budget.try_take();
    if (!counted && !has_idle_connection()) {
      // At the budget: the kernel's backlog holds new connections until
      // others have closed.
      watch_listener(false);
      accept_again = now + accept_retry_pause;
      return;
    }
    DescriptorShare share = counted ? DescriptorShare(budget, 1) : DescriptorShare();
    SocketAddress peer;
    peer.length = sizeof(peer.storage);
    Socket socket(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer.storage),
                            &peer.length, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (socket && !counted) {
      close_longest_idle();
      // Another port may have taken the room first: this connection is dropped.
      if (!budget.try_take()) continue;
      share = DescriptorShare(budget, 1);
    }
    if (!socket) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (retry_at_once(error)) continue;
      if (is_resource_error(error)) {
        watch_listener(false);
        accept_again = now + accept_retry_pause;
        return;
      }
      fail("accept");
    }
    // A shortage of memory here costs this connection only.
    try {
      // A client over client_connections is closed before anything is read;
      // behind a balancer the client is known only from the PROXY header.
      ClientPlace place;
      if (settings.client_limits && !settings.proxy_protocol) {
        std::optional<ClientPlace> entered =
            enter_client_limits(*settings.client_limits, client_key(peer), address_text(peer), now);
        if (!entered) continue;
        place = std::move(*entered);
      }
      std::unique_ptr<Transport> transport = settings.make_transport(std::move(socket));
      if (!transport) {
        if (settings.handshake) log_debug("Not an HTTPS request");
        continue;
      }
      ConnectionState first =
          settings.handshake ? ConnectionState::handshaking : ConnectionState::reading_head;
      if (settings.proxy_protocol) first = ConnectionState::reading_proxy;
      auto connection =
          std::make_unique<Connection>(std::move(transport), first, now + head_deadline);
      connection->handshake_after_proxy = settings.handshake;
      connection->access_log = settings.access_log;
      if (settings.access_log != nullptr || settings.proxy_protocol) {
        connection->client = address_text(peer);
      }
      connection->descriptors = std::move(share);
      connection->keep_alive = settings.keep_alive;
      connection->serial = ++next_serial;
      connection->counted = count->join();
      connection->client_place = std::move(place);
      if (metrics_enabled()) {
        ProcessMetrics& metrics = process_metrics();
        metrics.connections_accepted.add();
        metrics.connections_open.fetch_add(1, std::memory_order_relaxed);
        connection->counted_open = true;
      }
      adopt(std::move(connection), now);
    } catch (const std::bad_alloc&) {
    }
  }
}

void ConnectionLoop::State::adopt(std::unique_ptr<Connection> connection,
                                  SteadyClock::time_point now, std::optional<Next> next) {
  Connection* const raw = connection.get();
  // Filed under its deadline first: a connection is never owned without a
  // timer, even when memory runs out half-way.
  deadlines.emplace(raw->deadline, raw);
  try {
    owned.emplace(raw, Owned{std::move(connection), raw->deadline});
  } catch (...) {
    deadlines.erase({raw->deadline, raw});
    throw;
  }
  if (next) {
    // Handed back: the worker has just found the socket full (or the close
    // lingering); wait for it rather than try again at once.
    apply(raw, *next, now);
    return;
  }
  // Most clients have sent their bytes by now: try at once instead of
  // waiting for the first readiness report.
  step(raw, now);
}

void ConnectionLoop::State::step(Connection* connection, SteadyClock::time_point now) {
  Next next = Next::close;
  switch (connection->state) {
    case ConnectionState::reading_proxy:
      next = continue_reading_proxy(*connection);
      if (next == Next::wait_read && connection->state != ConnectionState::reading_proxy &&
          settings.client_limits && connection->proxy_named_client) {
        // The header has named the client: over client_connections, it is
        // closed before its handshake or head is read.
        std::optional<ClientPlace> entered = enter_client_limits(
            *settings.client_limits, client_key(connection->client), connection->client, now);
        if (!entered) {
          apply(connection, Next::close, now);
          return;
        }
        connection->client_place = std::move(*entered);
      }
      // The handshake or the head may have come with the header.
      if (next == Next::wait_read && connection->state != ConnectionState::reading_proxy) {
        step(connection, now);
        return;
      }
      break;
    case ConnectionState::handshaking:
      next = continue_handshake(*connection);
      // A finished handshake goes straight on to the head, or to HTTP/2.
      if (next == Next::wait_read && connection->state == ConnectionState::reading_head) {
        if (start_http2(*connection, now)) {
          next = step_http2(connection, now);
        } else {
          next = answer_here(connection, continue_reading_head(*connection, scratch, now), now);
        }
      }
      break;
    case ConnectionState::http2:
      next = step_http2(connection, now);
      break;
    case ConnectionState::reading_head:
      next = answer_here(connection, continue_reading_head(*connection, scratch, now), now);
      break;
    case ConnectionState::writing:
      next = continue_writing(*connection, now);
      break;
    case ConnectionState::lingering:
      next = continue_lingering(*connection, scratch);
      break;
    case ConnectionState::queued:
    case ConnectionState::awaiting_tag:
      break;
  }
  apply(connection, next, now);
}

Next ConnectionLoop::State::answer_here(Connection* connection, Next next,
                                        SteadyClock::time_point now) {
  if (next != Next::queue || !settings.quick_handler) return next;
  // A next head that is already here when this answer is out goes to a
  // worker (apply queues it): a client that pipelines cannot keep the loop
  // to itself.
  return serve_request(*connection, settings.quick_handler, settings.default_port,
                       settings.port_text, now);
}

void ConnectionLoop::State::apply(Connection* connection, Next next, SteadyClock::time_point now) {
  switch (next) {
    case Next::wait_read:
      if (drain && connection->state == ConnectionState::reading_head) {
        end_waiting(connection, now);
        return;
      }
      file_deadline(connection);
      set_interest(connection, waiting_events(*connection, EPOLLIN, loop_answers()));
      return;
    case Next::wait_write:
      file_deadline(connection);
      set_interest(connection, waiting_events(*connection, EPOLLOUT, loop_answers()));
      return;
    case Next::queue:
      queue(connection);
      return;
    case Next::linger:
      begin_lingering(*connection, now);
      step(connection, now);
      return;
    case Next::next_request:
      // While draining too: a next head that comes within the grace of
      // end_waiting is answered, as the connection's last.
      apply(connection, begin_next_request(*connection, scratch, now), now);
      return;
    case Next::http2:
      file_deadline(connection);
      set_interest(connection, http2_events(*connection));
      if (connection->h2_more && owned.contains(connection)) {
        again.emplace_back(connection, connection->serial);
      }
      return;
    case Next::await_tag:  // only workers meet it
    case Next::close:
      close(connection);
      return;
  }
}

std::uint32_t ConnectionLoop::State::http2_events(Connection& connection) {
  // The loop owns an HTTP/2 connection all its life: level-triggered, and
  // a client that does not read is not read from either.
  std::uint32_t events = 0;
  if (http2_wants_read(connection)) events |= EPOLLIN;
  if (http2_wants_write(connection)) events |= EPOLLOUT;
  // Still registered, so that a close by the peer is seen.
  return events != 0 ? events : EPOLLRDHUP;
}

bool ConnectionLoop::State::dispatch_streams(Connection* connection, SteadyClock::time_point now) {
  bool answered_here = false;
  for (Http2Request& request : take_http2_requests(*connection)) {
    DocumentTags tags;
    weigh_request(connection->client_place, tags, now);
    if (settings.quick_handler) {
      // Answered here when nothing of the answer waits: its body in memory,
      // or its file with all its pages in the page cache.
      HandlerOutcome outcome = settings.quick_handler(
          request.request.request, settings.default_port, settings.port_text, tags);
      if (Response* response = std::get_if<Response>(&outcome)) {
        // A file, open already, holds its descriptor whatever the budget.
        DescriptorShare descriptor;
        if (std::holds_alternative<FileSlice>(response->body)) {
          descriptor = DescriptorShare(budget, 0);
          descriptor.add();
        }
        answer_http2_stream(*connection, request.stream_id, std::move(*response),
                            std::move(descriptor), now);
        answered_here = true;
        continue;
      }
    }
    // The answer's file is counted before it is opened: a stream that
    // finds the budget spent, even once an idle connection has made room,
    // is refused rather than holding a descriptor the process does not have.
    if (stream_jobs->load() >= h2_max_stream_jobs || !take_descriptor()) {
      write_kept_lines(tags.log);
      connection->h2->refuse_stream(request.stream_id);
      continue;
    }
    // A worker answers it, with what the loop's pass kept.
    queue_stream(StreamJob{connection, connection->serial, request.stream_id,
                           std::move(request.request), std::move(request.ticket), std::move(tags),
                           DescriptorShare(budget, 1), JobPlace(stream_jobs)});
  }
  return answered_here;
}

Next ConnectionLoop::State::step_http2(Connection* connection, SteadyClock::time_point now) {
  Next next = continue_http2(*connection, scratch, now);
  if (next == Next::http2 && dispatch_streams(connection, now)) {
    // What was answered here is written now, not after another wait.
    next = continue_http2(*connection, scratch, now);
    if (next == Next::http2) dispatch_streams(connection, now);
  }
  return next;
}

bool ConnectionLoop::State::take_descriptor() {
  if (budget.try_take()) return true;
  if (!has_idle_connection()) return false;
  close_longest_idle();
  return budget.try_take();
}

void ConnectionLoop::State::queue_stream(StreamJob job) {
  try {
    pool->execute([job = std::move(job), inbox = inbox, settings = &settings]() mutable {
      try {
        answer_stream(std::move(job), inbox, *settings);
      } catch (const std::bad_alloc&) {
        // Out of memory: the stream stays unanswered until it stalls or its
        // connection ends.
      }
    });
  } catch (const std::bad_alloc&) {
    // The job could not be queued: the stream stays unanswered.
  }
}

void ConnectionLoop::State::step_again(SteadyClock::time_point now) {
  std::vector<std::pair<Connection*, std::uint64_t>> due;
  due.swap(again);
  for (const auto& [connection, serial] : due) {
    // Closed meanwhile, or already stepped by a readiness report that left
    // nothing more to read.
    if (!owned.contains(connection) || connection->serial != serial || !connection->h2_more) {
      continue;
    }
    try {
      step(connection, now);
    } catch (const std::bad_alloc&) {
      close(connection);
    }
  }
}

void ConnectionLoop::State::set_interest(Connection* connection, std::uint32_t events) {
  // A level-triggered registration that is already right needs nothing; a
  // one-shot one has fired and must be armed again.
  if (connection->epoll_events == events && (events & EPOLLONESHOT) == 0) return;
  epoll_event event{};
  event.events = events;
  event.data.ptr = connection;
  const int operation = connection->epoll_events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(epoll.get(), operation, connection->transport->fd(), &event) != 0) {
    // Only a shortage of kernel memory makes this fail: this connection ends.
    close(connection);
    return;
  }
  connection->epoll_events = events;
}

void ConnectionLoop::State::file_deadline(Connection* connection) {
  Deadline& filed = owned.at(connection).filed;
  if (filed == connection->deadline) return;
  deadlines.emplace(connection->deadline, connection);
  deadlines.erase({filed, connection});
  filed = connection->deadline;
}

void ConnectionLoop::State::close(Connection* connection) {
  const auto found = owned.find(connection);
  if (found == owned.end()) return;
  deadlines.erase({found->second.filed, connection});
  if (connection->h2) log_http2_end(*connection);
  // Closing the descriptor takes it out of epoll.
  owned.erase(found);
}

void ConnectionLoop::State::queue(Connection* connection) {
  const auto found = owned.find(connection);
  // Its one-shot registration has fired (or it never had one); a lasting
  // one is taken out: no event reaches the loop while a worker owns it.
  if (connection->epoll_events != 0 && (connection->epoll_events & EPOLLONESHOT) == 0) {
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, connection->transport->fd(), nullptr);
    connection->epoll_events = 0;
  }
  deadlines.erase({found->second.filed, connection});
  std::unique_ptr<Connection> owner = std::move(found->second.connection);
  owned.erase(found);
  owner->state = ConnectionState::queued;
  // From here the queue and then one worker own the connection; the loop
  // does not touch it again unless a worker or the hashing pool hands it
  // back.
  try {
    pool->execute([owner = std::move(owner), inbox = inbox, settings = &settings]() mutable {
      try {
        serve_on_worker(std::move(owner), inbox, *settings);
      } catch (const std::bad_alloc&) {
        // Out of memory: this connection closes here.
      }
    });
  } catch (const std::bad_alloc&) {
    // The job could not be queued: this connection ends.
  }
}

namespace {

// A connection parked in the hashing pool: when its tag is read, it goes back
// to its loop, which queues it for a worker again.
class ResumeWhenHashed final : public TagWaiter {
 public:
  ResumeWhenHashed(std::unique_ptr<Connection> connection,
                   std::shared_ptr<ConnectionLoop::Inbox> inbox)
      : connection_(std::move(connection)), inbox_(std::move(inbox)) {}

  void tag_ready(HashedDocument document) override {
    connection_->tags.hashed.push_back(std::move(document));
    connection_->state = ConnectionState::queued;
    connection_->resume = Next::queue;
    inbox_->hand_back(std::move(connection_));
  }

  std::unique_ptr<Connection> take_back() { return std::move(connection_); }

 private:
  std::unique_ptr<Connection> connection_;
  std::shared_ptr<ConnectionLoop::Inbox> inbox_;
};

// Reads the tag the request waits for on this thread: for a loop without a
// hashing pool, a request whose file system kept changing under it, and the
// streams of HTTP/2 connections.
void read_tag_here(DocumentTags& tags, const FileSystem& files) {
  TagRequest wanted = std::move(*tags.wanted);
  tags.wanted.reset();
  const TagReading reading = read_tag(files, wanted.file.get(), wanted.status);
  tags.hashed.push_back({std::move(wanted.path), std::move(wanted.file), reading.status,
                         reading.hash.value_or(std::string()),
                         reading.hash ? 0 : (reading.error != 0 ? reading.error : EIO)});
}

void read_tag_here(Connection& connection, const FileSystem& files) {
  read_tag_here(connection.tags, files);
}

}  // namespace

namespace {

// A stream job parked in the hashing pool: when its tag is read, it goes
// back to its loop, which queues it for a worker again. Nobody wants it
// any more once its stream has gone.
class ResumeStreamWhenHashed final : public TagWaiter {
 public:
  ResumeStreamWhenHashed(ConnectionLoop::StreamJob job,
                         std::shared_ptr<ConnectionLoop::Inbox> inbox)
      : job_(std::move(job)), inbox_(std::move(inbox)) {}
  // Let go without its tag (its stream gone): what its pass said is still
  // written.
  ~ResumeStreamWhenHashed() override { write_kept_lines(job_.tags.log); }
  ResumeStreamWhenHashed(const ResumeStreamWhenHashed&) = delete;
  ResumeStreamWhenHashed& operator=(const ResumeStreamWhenHashed&) = delete;

  void tag_ready(HashedDocument document) override {
    job_.tags.hashed.push_back(std::move(document));
    inbox_->resume(std::move(job_));
  }

  bool wanted() const override { return !job_.ticket->ended(); }

  ConnectionLoop::StreamJob take_back() { return std::move(job_); }

 private:
  ConnectionLoop::StreamJob job_;
  std::shared_ptr<ConnectionLoop::Inbox> inbox_;
};

}  // namespace

void ConnectionLoop::State::answer_stream(StreamJob job, const std::shared_ptr<Inbox>& inbox,
                                          const PortSettings& settings) {
  // The client has cancelled the stream, or gone: nobody waits for the work
  // (what an earlier pass said is still written).
  if (job.ticket->ended()) {
    write_kept_lines(job.tags.log);
    return;
  }
  for (;;) {
    HandlerOutcome outcome =
        settings.handler(job.request.request, settings.default_port, settings.port_text, job.tags);
    if (Response* response = std::get_if<Response>(&outcome)) {
      inbox->deliver({job.connection, job.serial, job.stream_id, std::move(*response),
                      std::move(job.descriptor)});
      return;
    }
    TagRequest* wanted = std::get_if<TagRequest>(&outcome);
    if (wanted == nullptr) return;  // a worker's handler never stops for MustWait
    if (settings.hashing == nullptr || job.tags.rounds >= max_tag_rounds) {
      job.tags.wanted = std::move(*wanted);
      read_tag_here(job.tags, system_file_system());
      continue;
    }
    ++job.tags.rounds;
    TagJob tag{std::move(*wanted), nullptr};
    auto waiter = std::make_unique<ResumeStreamWhenHashed>(std::move(job), inbox);
    ResumeStreamWhenHashed& parked = *waiter;
    tag.waiter = std::move(waiter);
    // From here the hashing pool owns the stream's job.
    if (settings.hashing->try_submit(tag)) return;
    // The queue is full: the request is answered now, as a shortage.
    job = parked.take_back();
    job.tags.hashing_refused = true;
  }
}

void ConnectionLoop::State::serve_on_worker(std::unique_ptr<Connection> owner,
                                            const std::shared_ptr<Inbox>& inbox,
                                            const PortSettings& settings) {
  for (;;) {
    Next next = serve_request(*owner, settings.handler, settings.default_port, settings.port_text,
                              SteadyClock::now());
    if (next == Next::await_tag) {
      if (settings.hashing == nullptr || owner->tags.rounds >= max_tag_rounds) {
        read_tag_here(*owner, system_file_system());
        continue;
      }
      ++owner->tags.rounds;
      TagJob job{std::move(*owner->tags.wanted), nullptr};
      owner->tags.wanted.reset();
      auto waiter = std::make_unique<ResumeWhenHashed>(std::move(owner), inbox);
      ResumeWhenHashed& parked = *waiter;
      job.waiter = std::move(waiter);
      // From here the hashing pool owns the connection.
      if (settings.hashing->try_submit(job)) return;
      // The queue is full: the request is answered now, as a shortage.
      owner = parked.take_back();
      owner->tags.hashing_refused = true;
      continue;
    }
    if (next == Next::close) return;  // the answer is out: the connection closes here
    if (next == Next::next_request) {
      // The next head is read at once: it may be here already.
      std::array<char, read_chunk_bytes> scratch;
      next = begin_next_request(*owner, scratch, SteadyClock::now());
      if (next == Next::close) return;
    }
    // The socket is full, or the close must linger: the loop finishes, so no
    // worker waits for a client.
    if (next == Next::linger) begin_lingering(*owner, SteadyClock::now());
    owner->resume = next == Next::linger ? Next::wait_read : next;
    inbox->hand_back(std::move(owner));
    return;
  }
}

void ConnectionLoop::State::take_handed_back(SteadyClock::time_point now) {
  Inbox::Arrivals arrivals = inbox->take_all();
  // Every answer of the batch is given to its session first, then each
  // connection is stepped once: the frames of many streams go out in one
  // write instead of one write per stream.
  std::vector<Connection*> answered;
  for (Inbox::StreamAnswer& answer : arrivals.answers) {
    // The connection may have closed meanwhile (and another been accepted
    // at its address): then the answer, and its file, go here.
    const auto found = owned.find(answer.connection);
    if (found == owned.end() || answer.connection->serial != answer.serial ||
        !answer.connection->h2) {
      continue;
    }
    answer_http2_stream(*answer.connection, answer.stream_id, std::move(answer.response),
                        std::move(answer.descriptor), now);
    if (std::find(answered.begin(), answered.end(), answer.connection) != answered.end()) continue;
    try {
      answered.push_back(answer.connection);
    } catch (const std::bad_alloc&) {
      // No room to remember it: this one is stepped now.
      try {
        step(answer.connection, now);
      } catch (const std::bad_alloc&) {
        close(answer.connection);
      }
    }
  }
  for (Connection* connection : answered) {
    try {
      step(connection, now);
    } catch (const std::bad_alloc&) {
      close(connection);
    }
  }
  for (std::unique_ptr<Connection>& connection : arrivals.connections) {
    try {
      const Next next = connection->resume;
      adopt(std::move(connection), now, next);
    } catch (const std::bad_alloc&) {
      // `connection` (if not yet adopted) closes here.
    }
  }
  for (StreamJob& job : arrivals.resumed) {
    if (!job.ticket->ended()) queue_stream(std::move(job));
  }
}

void ConnectionLoop::State::expire_due(SteadyClock::time_point now) {
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    Connection* const connection = deadlines.begin()->second;
    // An HTTP/2 answer that stalled is reset; its connection goes on, with
    // a later deadline once stepped.
    if (connection->state == ConnectionState::http2 && http2_stream_stalled(*connection, now)) {
      try {
        step(connection, now);
      } catch (const std::bad_alloc&) {
        close(connection);
      }
      const auto found = owned.find(connection);
      if (found == owned.end() || found->second.filed > now) continue;
    }
    expire(*connection);
    close(connection);
  }
}

void ConnectionLoop::State::start_draining(Inbox::DrainRequest request,
                                           SteadyClock::time_point now) {
  drain = std::move(request);
  count->start_draining();
  watch_listener(false);
  listener.reset();
  accept_again.reset();
  std::vector<Connection*> waiting;
  std::vector<Connection*> http2;
  for (const auto& [connection, owner] : owned) {
    switch (connection->state) {
      case ConnectionState::reading_proxy:
      case ConnectionState::handshaking:
      case ConnectionState::reading_head:
        waiting.push_back(connection);
        break;
      case ConnectionState::http2:
        http2.push_back(connection);
        break;
      default:
        break;
    }
  }
  for (Connection* connection : waiting) {
    // A head that has arrived but was not read yet (a kept connection's
    // client sends its next request as soon as it has an answer) is
    // answered: only connections with nothing to read are waiting.
    try {
      step(connection, now);
    } catch (const std::bad_alloc&) {
      close(connection);
    }
    // A head still waited for has been dealt with in apply; a handshake or
    // a PROXY header gets the same grace as a new connection's first head.
    if (owned.contains(connection) && (connection->state == ConnectionState::handshaking ||
                                       connection->state == ConnectionState::reading_proxy)) {
      connection->deadline = std::min(connection->deadline, now + drain_head_grace);
      file_deadline(connection);
    }
  }
  for (Connection* connection : http2) {
    if (connection->h2_finishing || connection->h2_failed) continue;
    connection->h2->announce_finish();
    step(connection, now);
  }
  if (!http2.empty()) h2_refuse_at = now + h2_stop_notice;
  if (const auto total = drain->tally->started(count->count())) {
    log_info([&] { return "Stopping: " + std::to_string(*total) + " connections in progress"; });
  }
}

void ConnectionLoop::State::end_waiting(Connection* connection, SteadyClock::time_point now) {
  // A request may still be on its way: a new connection's first (it was
  // accepted a moment ago), or a kept one's next (its client sends it as
  // soon as it has read an answer). It gets a short grace, then the
  // connection closes; a head that arrives meanwhile is answered, as the
  // connection's last.
  connection->deadline = std::min(connection->deadline, now + drain_head_grace);
  file_deadline(connection);
  set_interest(connection, waiting_events(*connection, EPOLLIN, loop_answers()));
}

void ConnectionLoop::State::refuse_new_streams(SteadyClock::time_point now) {
  h2_refuse_at.reset();
  std::vector<Connection*> http2;
  for (const auto& [connection, owner] : owned) {
    if (connection->state == ConnectionState::http2 && !connection->h2_finishing &&
        !connection->h2_failed) {
      http2.push_back(connection);
    }
  }
  for (Connection* connection : http2) {
    connection->h2_finishing = true;
    connection->h2->finish_gracefully();
    step(connection, now);
  }
}

bool ConnectionLoop::State::drained(SteadyClock::time_point now) {
  if (count->count() == 0) {
    drain->tally->ended(0);
    return true;
  }
  if (now < drain->until) return false;
  const std::size_t cut = count->count();
  while (!owned.empty()) close(owned.begin()->first);
  // Connections on workers or waiting for a tag close where they are once
  // the loop's inbox refuses them; they are counted as cut too.
  drain->tally->ended(cut);
  if (cut > 0 && metrics_enabled()) process_metrics().drain_cuts.add(cut);
  return true;
}

int ConnectionLoop::State::wait_milliseconds(SteadyClock::time_point now) const {
  std::optional<Deadline> next;
  if (!deadlines.empty()) next = deadlines.begin()->first;
  if (accept_again && (!next || *accept_again < *next)) next = accept_again;
  if (drain && (!next || drain->until < *next)) next = drain->until;
  if (h2_refuse_at && (!next || *h2_refuse_at < *next)) next = h2_refuse_at;
  if (!again.empty()) return 0;
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left, 0, 1 << 30));
}

ConnectionLoop::ConnectionLoop(Socket listener, PortSettings settings, DescriptorBudget& budget)
    : state_(std::make_unique<State>(std::move(listener), std::move(settings), budget)) {
  State& state = *state_;
  if (!state.epoll) fail("epoll_create1");
  if (!state.inbox->wake) fail("eventfd");
  if (!set_non_blocking(state.listener.get())) fail("fcntl");
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = inbox_mark;
  if (::epoll_ctl(state.epoll.get(), EPOLL_CTL_ADD, state.inbox->wake.get(), &wake) != 0) {
    fail("epoll_ctl");
  }
  state.pool = std::make_unique<ThreadPool>(std::max<std::size_t>(state.settings.workers, 1));
}

ConnectionLoop::~ConnectionLoop() {
  // Workers that finish from now on close their connections themselves; the
  // pool's shutdown waits only for the answers being made.
  state_->inbox->close();
  state_->pool.reset();
}

void ConnectionLoop::drain(SteadyClock::time_point until, std::shared_ptr<DrainTally> tally) {
  state_->inbox->request_drain({until, std::move(tally)});
}

void ConnectionLoop::stop() {
  state_->inbox->stop_requested = true;
  state_->inbox->notify();
}

void ConnectionLoop::run() {
  State& state = *state_;
  state.watch_listener(true);
  std::array<epoll_event, 256> events{};
  while (!state.inbox->stop_requested) {
    const int ready =
        ::epoll_wait(state.epoll.get(), events.data(), static_cast<int>(events.size()),
                     state.wait_milliseconds(SteadyClock::now()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("epoll_wait");
    }
    const SteadyClock::time_point now = SteadyClock::now();
    // Requests of this round for one small document share one reading.
    begin_document_round();
    bool listener_ready = false;
    bool inbox_ready = false;
    for (int i = 0; i < ready; ++i) {
      const epoll_event& event = events[static_cast<std::size_t>(i)];
      if (event.data.u64 == listener_mark) {
        listener_ready = true;
      } else if (event.data.u64 == inbox_mark) {
        inbox_ready = true;
      } else {
        auto* const connection = static_cast<Connection*>(event.data.ptr);
        // Closed earlier in this round (a deadline or a failed step).
        if (!state.owned.contains(connection)) continue;
        // A shortage of memory costs this connection only.
        try {
          state.step(connection, now);
        } catch (const std::bad_alloc&) {
          state.close(connection);
        }
      }
    }
    if (inbox_ready) {
      state.take_handed_back(now);
      if (auto request = state.inbox->take_drain_request(); request && !state.drain) {
        state.start_draining(std::move(*request), now);
      }
    }
    state.step_again(now);
    state.expire_due(now);
    if (state.drain) {
      if (state.h2_refuse_at && *state.h2_refuse_at <= now) state.refuse_new_streams(now);
      if (state.drained(now)) return;
      continue;
    }
    if (state.accept_again && *state.accept_again <= now) {
      state.accept_again.reset();
      listener_ready = true;
      state.watch_listener(true);
    }
    if (listener_ready) state.accept_all(now);
  }
}

}  // namespace tolvar
