#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tolvar {

// Every limit and time-out of the server, in one place.

// Largest request head read from a connection; a longer head is handled from
// its first bytes.
inline constexpr std::size_t max_head_bytes = 8192;

// A client must complete its TLS handshake and deliver its whole request
// head within this time after it was accepted; an idle or trickling client
// is closed then, so it cannot hold a connection for long.
inline constexpr std::chrono::seconds head_deadline{10};

// A write that makes no progress for this long counts as failed: the client
// has stopped reading.
inline constexpr std::chrono::seconds write_stall_limit{30};

// Connection workers per listening port.
inline constexpr std::size_t connection_workers = 4;

// With kept connections a port is served by one event loop per processor,
// at most this many: each loop answers cached documents itself, so one loop
// would limit a port to one processor; beyond a few, loops mostly contend
// for the one listening socket, and each costs its own descriptors.
inline constexpr std::size_t max_port_loops = 4;

// Backlog of every listening socket.
inline constexpr int listen_backlog = 128;

// Stack size of every pool thread.
inline constexpr std::size_t worker_stack_bytes = 2 * 1024 * 1024;

// After the response, unread input is drained for at most this long and this
// much, so the client's reset cannot destroy the response in flight.
inline constexpr std::chrono::seconds linger_time{1};
inline constexpr std::size_t linger_bytes = 64 * 1024;

// When accepting fails for want of descriptors or memory, or the process has
// spent its descriptor budget, a listener stops watching its socket (the
// kernel's backlog holds new connections) and looks again after this long.
inline constexpr std::chrono::milliseconds accept_retry_pause{100};

// Descriptors kept out of the connection budget: standard streams, the
// listening socket, epoll and wake-up descriptors of each port, and what the
// workers open while they answer (a document, a status page, an
// authentication file each, four workers per port), with room to spare.
inline constexpr std::size_t descriptor_reserve = 32;
inline constexpr std::size_t descriptor_reserve_per_port = 16;

// The request head in the log (the debug line and the intrusion warning)
// shows at most this many bytes: enough to see what was asked, while a
// hostile head cannot make each request cost tens of kilobytes of log.
inline constexpr std::size_t max_logged_request_bytes = 1024;

// Log lines wait for the one log writer thread in a queue of at most this
// many bytes (the lines being written count until they are written). When
// standard output takes lines more slowly than they come (a pipe nobody
// reads, a stalled terminal or journal), further lines are dropped and
// counted instead of making the workers wait: the log never holds up
// serving, and its memory stays bounded. 1 MiB holds some thousands of
// lines, enough to ride out a burst of debug output.
inline constexpr std::size_t max_queued_log_bytes = 1024 * 1024;

// The log writer hands queued lines to the output in pieces of about this
// size, so a long queue costs few system calls.
inline constexpr std::size_t log_write_chunk_bytes = 64 * 1024;

// Until the log writer starts (start-up, and programs that never start it)
// lines are written to standard output at once. An output that takes
// nothing (a pipe nobody reads) may hold them up this long in all; then the
// log goes to the queue, whose lines are dropped and counted when it is
// full, so a stalled output cannot keep the server from listening.
inline constexpr std::chrono::seconds max_direct_log_wait{3};

// At exit, the lines still queued get at most this long to be written:
// standard output may be stalled for good, and the process must end anyway.
inline constexpr std::chrono::seconds log_exit_wait{2};

// Access-log lines wait for the access log's writer thread in a queue of at
// most this many bytes: some tens of thousands of lines, enough to ride out
// a slow disk for a moment; beyond it lines are dropped rather than making a
// worker or a loop wait for the disk.
inline constexpr std::size_t max_queued_access_log_bytes = 4 * 1024 * 1024;

// Lost access-log lines (a full disk, a failing file, a full queue) are
// reported at most once in this time, so a failing disk does not flood the
// log in turn.
inline constexpr std::chrono::seconds access_log_warning_interval{60};

// How often the access log's writer looks whether its file was removed
// (then it opens the path anew): a stat at most this often costs nothing.
inline constexpr std::chrono::seconds access_log_removal_check{1};

// The longest PROXY protocol header taken: version 1 allows 107 bytes; a
// version 2 header has 16 bytes, an address block of at most 216 (UNIX
// sockets) and the balancer's optional fields (ALPN, authority, a unique
// id, TLS details), which fit easily in the rest. A longer claimed length
// is refused as malformed, so a header never costs more than this much
// memory.
inline constexpr std::size_t max_proxy_v1_bytes = 107;
inline constexpr std::size_t max_proxy_header_bytes = 1024;

// Bytes read from the socket in one go while a request head arrives; the
// loop reads into one such buffer and keeps per connection only what came.
inline constexpr std::size_t read_chunk_bytes = max_head_bytes;

// The most one sendfile call moves (the kernel's own bound, 2 GiB - 4 KiB):
// larger files take several calls.
inline constexpr std::size_t max_sendfile_bytes = 0x7ffff000;

// TLS ports read a file body in chunks of this size, which go out as TLS
// records of at most 16 KiB (two per chunk): the memory a response takes
// stays the same whatever the file's size, and one read feeds two records,
// as nginx's 32 KiB output buffers do.
inline constexpr std::size_t tls_chunk_bytes = 32 * 1024;

// Documents are hashed for their ETag in chunks of this size: the memory a
// hash takes stays the same whatever the file's size, and each read is large
// enough that system calls cost little next to SHA-256 itself.
inline constexpr std::size_t hash_chunk_bytes = 64 * 1024;

// A file that changes while it is hashed is hashed again, this many times in
// all; a file that never holds still is then served under the tag of its
// last reading, which is not remembered.
inline constexpr int hash_attempts = 3;

// A port's event loop reads an answer's body into memory when it is at
// most this large (from the page cache alone), and sends it with the head in
// one write; a larger body is sent from its file, by the loop when all its
// pages are in the page cache (a client that reads slowly then holds a
// descriptor, not memory), by a worker otherwise.
inline constexpr std::uint64_t loop_body_bytes = 16 * 1024;

// Documents one round of a port's event loop keeps for its other requests,
// and their bytes (each at most loop_body_bytes): a round serves some
// hundreds of requests at most, and its documents live for a fraction of a
// millisecond.
inline constexpr std::size_t round_documents = 256;
inline constexpr std::size_t round_document_bytes = 4 * 1024 * 1024;

// A document up to this size whose tag is not known is hashed on the worker
// that answers it: about 50 microseconds, less than parking the request and
// resuming it would cost, and no longer than sending the file takes.
inline constexpr std::uint64_t inline_hash_bytes = 64 * 1024;

// At most one hashing thread reads a file larger than this at a time, so the
// other stays free for the smaller files requests wait for.
inline constexpr std::uint64_t large_hash_bytes = 64 * 1024 * 1024;

// Threads that read documents' tags, so that no connection worker waits for
// a hash: two, so that one large file does not hold every other reading up,
// and no more, since hashing is bound by the processors the workers need.
inline constexpr std::size_t hashing_threads = 2;

// Niceness of the hashing threads (besides SCHED_BATCH): a hash delays only
// the requests waiting for it, while the workers answer everyone else.
inline constexpr int hashing_nice = 10;

// Files whose tags may wait for a hashing thread at once, and their bytes.
// The bytes decide how long the last of them waits (about 25 s at the rate
// of one thread); the count only bounds the bookkeeping, since every waiting
// request already holds a connection within the descriptor budget. A
// request for another file beyond either is answered 503 at once rather than
// queued without bound (requests for a file already waiting join its
// reading; an empty queue takes a file of any size).
inline constexpr std::size_t hashing_queue_files = 4096;
inline constexpr std::uint64_t hashing_queue_bytes = 32ULL * 1024 * 1024 * 1024;

// A reading that has waited this long goes before smaller files that keep
// arriving, so a steady stream of them cannot hold a larger one back.
inline constexpr std::chrono::seconds hashing_fair_wait{5};

// A request handled again after each tag it waited for stops for another
// tag at most this many times (a document, then a status page, then the
// 503 page); beyond, only a file system changing under it, the tag is read
// on its worker.
inline constexpr int max_tag_rounds = 4;

// Entries a directory listing shows at most (the first in its order; a
// last row counts the rest). Each costs its name and status while the
// directory is read and about a row of HTML in the answer, so a directory of
// millions of files cannot exhaust a worker's memory.
inline constexpr std::size_t max_listing_entries = 10'000;

// ETags remembered (by file identity and version). An entry takes about 250
// bytes, so the cache stays under about 2.5 MiB; a site with more documents
// than this in use hashes the least recently used ones again.
inline constexpr std::size_t etag_cache_entries = 10'000;

// A line of kept tags (tag_store, and what a reload hands over): five
// numbers of at most 20 characters, a hash of 64 digits and five spaces.
// Longer lines are malformed, and a file is read only up to a full
// cache's worth of lines, so a damaged or foreign file cannot make start-up
// read or keep more than that.
inline constexpr std::size_t max_tag_line_bytes = 5 * 20 + 64 + 5;
inline constexpr std::size_t max_tag_file_bytes =
    (etag_cache_entries + 1) * (max_tag_line_bytes + 1);

// The longest keepalive_timeout the configuration takes, in seconds: a day.
// Every kept connection holds a descriptor while it waits, and a wait longer
// than a day says more about a mistyped value than about a client.
inline constexpr std::uint64_t max_keepalive_timeout_seconds = 86'400;

// The most requests keepalive_requests lets one kept connection answer. A
// connection that is closed now and then frees what it holds and lets its
// client reconnect to a fresh one; beyond a million requests a connection's
// reuse saves nothing measurable (one handshake per million requests), so a
// larger value is taken for a typing error.
inline constexpr std::uint64_t max_keepalive_requests = 1'000'000;

// HTTP/2 (one connection, many streams).

// Streams a client may have open at once on one connection, announced in
// SETTINGS_MAX_CONCURRENT_STREAMS; more are refused. 100 is what browsers
// expect (and nginx announces): a page's assets load in parallel, while the
// requests, heads and files one connection can hold stay bounded.
inline constexpr std::uint32_t h2_max_concurrent_streams = 100;

// Flow-control window of every stream for what the client sends (request
// bodies, which are dropped): the protocol's default, announced anyway so it
// does not depend on the library's choice.
inline constexpr std::uint32_t h2_initial_window_bytes = 65'535;

// The largest header list of a request (names, values and 32 bytes per
// field, as HTTP/2 counts), announced in SETTINGS_MAX_HEADER_LIST_SIZE; a
// stream whose list grows beyond is reset. It bounds the head kept for each
// stream, however well the client compresses (a request whose few bytes of
// HPACK expand into megabytes), and is twice the HTTP/1.1 head we read
// (max_head_bytes) because cookies and the 32 bytes per field count here.
inline constexpr std::size_t h2_max_header_list_bytes = 16 * 1024;

// The HPACK table for the client's header fields, announced in
// SETTINGS_HEADER_TABLE_SIZE, and the one for ours: the protocol's default,
// 4 KiB each per connection, where repeated fields cost a byte or two.
inline constexpr std::uint32_t h2_header_table_bytes = 4096;

// The largest head we send (HEADERS and its CONTINUATION frames); ours are
// a few hundred bytes, the longest value a configured redirect location. A
// head beyond it is not sent and its stream is reset.
inline constexpr std::size_t h2_max_sent_head_bytes = 16 * 1024;

// Entries one SETTINGS frame may carry before the connection is closed as
// flooding. Ten settings exist and clients send about five (one of them a
// random reserved one); the library's default is 32.
inline constexpr std::size_t h2_max_settings_entries = 16;

// SETTINGS and PING acknowledgements the library may hold unsent before it
// closes the connection as flooding. Clients keep one or two pings in
// flight; the bytes read in one go (a TLS record, 16 KiB) hold at most some
// hundreds of tiny frames, and reading stops while the output is full, so
// only a client that floods reaches this. The library's default is 1000.
inline constexpr std::size_t h2_max_outbound_acks = 100;

// Stream resets the client may send (rapid reset: open a stream, make the
// server start on it, cancel it, all without the stream limit ever
// binding): a bucket of this many, refilled by this many a second; an empty
// bucket ends the connection with GOAWAY. The library's defaults since the
// attack, set here so that they do not change with it: a browser cancels a
// few dozen requests when a page is left, never thousands.
inline constexpr std::uint64_t h2_reset_burst = 1000;
inline constexpr std::uint64_t h2_resets_per_second = 33;

// CONTINUATION frames one head may span before the connection is closed: a
// head within h2_max_header_list_bytes needs one or two at the default frame
// size; 8 is the library's default.
inline constexpr std::size_t h2_max_continuations = 8;

// A request body is dropped as it arrives (a static server has no use for
// it); past this many bytes the request is answered at once and, after the
// answer, the client is told to stop sending (RST_STREAM NO_ERROR), as an
// HTTP/1.1 connection drains at most linger_bytes after its answer.
inline constexpr std::uint64_t h2_max_dropped_body_bytes = linger_bytes;

// Bytes of file read for one DATA frame: the default frame size, one TLS
// record.
inline constexpr std::size_t h2_data_chunk_bytes = 16 * 1024;

// Frames taken from the session into its output buffer stop once it holds
// this much, until the connection has written some of it: whatever the
// number of streams and files, a connection holds at most this plus one
// frame of output. Reading stops too while it is full, so a client that
// sends without reading cannot make replies pile up.
inline constexpr std::size_t h2_output_buffer_bytes = 64 * 1024;

// Frames that do no work (PING, SETTINGS, WINDOW_UPDATE, PRIORITY and
// RST_STREAM frames, empty DATA frames without END_STREAM, streams reset
// because of the client's faults) a connection may send in a burst before
// it is closed with ENHANCE_YOUR_CALM. The allowance refills with every
// answer sent whole, by h2_idle_frames_per_data_frame for every DATA frame
// sent (the window updates a client sends as it reads) and by
// h2_idle_frames_per_second: browsers send a few per page and a handful a
// second while they download; a flood sends them by the thousand a second,
// each costing the server more than the client.
inline constexpr std::uint64_t h2_idle_frame_allowance = 1000;
inline constexpr double h2_idle_frames_per_data_frame = 2;
inline constexpr double h2_idle_frames_per_second = 100;

// Frames read from one HTTP/2 connection in one turn of its loop: a client
// that keeps sending (a flood, a large upload) yields to the loop's other
// connections after this many reads of read_chunk_bytes, and is read again
// in the loop's next round.
inline constexpr std::size_t h2_reads_per_turn = 8;

// Stream requests of a loop's HTTP/2 connections being answered away from
// the loop at once (queued for a worker, on one, or waiting for a tag);
// beyond it a new stream is refused (REFUSED_STREAM, which a client may
// retry): a few thousand keep the workers busy behind any benchmark's
// hundreds of streams, while a crowd of clients cannot queue work without
// bound.
inline constexpr std::size_t h2_max_stream_jobs = 4096;

// An unknown configuration key is shown with a known key of its level as a
// likely meaning when at most this many single-byte edits apart; further
// apart, the suggestion would mislead more often than help.
inline constexpr std::size_t max_key_suggestion_edits = 2;

// An HTTP/2 connection with no stream open is closed after this long when
// the port keeps no connections (keepalive_timeout 0); otherwise after
// keepalive_timeout. A browser keeps its one connection to a site open
// while the user reads the page.
inline constexpr std::chrono::seconds h2_idle_timeout{60};

// Fields one header rule of a host may set: enough for caching, security and
// CORS fields together, few enough that a mistaken file cannot bloat every
// head.
inline constexpr std::size_t max_header_rule_fields = 16;

// Longest line of an authentication file that can match: a crypt hash is at
// most about 130 bytes and a Base64 password that fits in a request head
// less than max_head_bytes; a longer line is a mistake and is warned about.
inline constexpr std::size_t max_auth_line_bytes = max_head_bytes;

// A password checked against a crypt line (bcrypt and the like cost tens of
// milliseconds on purpose) is remembered as correct for this long, per file
// version, so that a page of many assets costs one check, not one each.
// Short, so a password taken out of use elsewhere does not linger.
inline constexpr std::chrono::seconds auth_verdict_lifetime{300};

// Correct (user, password) verdicts remembered per authentication file;
// beyond it the oldest are forgotten, so a flood of logins cannot grow the
// memory.
inline constexpr std::size_t max_auth_verdicts = 1024;

// A stopping server first tells HTTP/2 clients that the connection will end
// (GOAWAY naming the largest stream id) and refuses new streams only this
// much later: about a round trip, so requests already on their way are
// still served.
inline constexpr std::chrono::milliseconds h2_stop_notice{500};

// A stopping server closes the connections that wait for a head, but a
// request may be on its way to one: the first of a connection accepted a
// moment before the stop, or the next one of a kept connection, which a
// client sends as soon as it has its answer (a round trip later). Such
// connections get this long for their head (never longer than their own
// deadline), so that the stop does not fail requests already sent.
inline constexpr std::chrono::seconds drain_head_grace{1};

// The drain_timeout a configuration takes at most, in seconds (a day), and
// the one it has when absent: long enough for downloads in progress to end,
// short enough for a restart not to hang on a stalled client.
inline constexpr std::uint64_t max_drain_timeout_seconds = 86'400;
inline constexpr std::uint64_t default_drain_timeout_seconds = 30;

// The most connections client_connections lets one client hold on a port:
// more than any process has descriptors, so a larger value is a typing
// error.
inline constexpr std::uint64_t max_client_connections = 1'000'000;

// The most requests a second client_rate allows one client, and the largest
// client_burst: a million a second is beyond what one port answers, so a
// larger value is a typing error; it also keeps a bucket's arithmetic well
// within 64 bits of nanoseconds.
inline constexpr std::uint64_t max_client_rate = 1'000'000;
inline constexpr std::uint64_t max_client_burst = 1'000'000;

// Clients a port's table of client limits keeps without an open connection
// (about 130 bytes each, some 2 MiB in all). Beyond, the one unseen longest
// is forgotten: its bucket has had the longest to fill again, and a client
// that comes back starts afresh. Clients with open connections are never
// forgotten (their count must stay right); they are bounded by the
// descriptor budget instead.
inline constexpr std::size_t max_client_entries = 16'384;

// Connections closed and requests answered 429 over the client limits are
// logged as one warning line at most this often per port: each one is
// logged at debug only, since whoever is refused could otherwise flood the
// log.
inline constexpr std::chrono::seconds client_limit_report_interval{60};

// A reload waits this long at most for the new process to report that it
// serves; a copy that takes longer is ended and the reload counts as
// failed, so the old process never waits for good.
inline constexpr std::chrono::seconds reload_ready_limit{60};

// A graceful stop's last log lines get this long to reach standard output
// before the process exits.
inline constexpr std::chrono::seconds stop_log_flush_limit{2};

// A scraper of the metrics address must send its request head and take the
// answer within this time, so a stalled one holds a place no longer
// (Prometheus scrapes within 10 s by default).
inline constexpr std::chrono::milliseconds metrics_client_timeout{2000};
// Scrapers served at once; more wait in the listen queue. A few slow ones
// cannot keep Prometheus out, and the thread's work stays bounded.
inline constexpr std::size_t max_metrics_clients = 8;
// How often the metrics thread looks whether the server stops, between
// connections.
inline constexpr std::chrono::milliseconds metrics_stop_poll{200};

// Compressed variants (compress: true). The bytes kept in memory by
// default, all hosts together: the text of a large site's pages and assets
// compresses to a few MiB, so 64 MiB holds most sites whole.
inline constexpr std::uint64_t default_compress_cache_bytes = 64ULL * 1024 * 1024;
// The most compress_cache takes: 16 GiB, beyond which the value is taken for
// a typing error rather than memory meant for variants.
inline constexpr std::uint64_t max_compress_cache_bytes = 16ULL * 1024 * 1024 * 1024;
// Smaller documents are sent as they are: a coding's header and the
// Content-Encoding line would eat what it saves.
inline constexpr std::uint64_t min_compressed_document_bytes = 256;
// A document up to this size is compressed on the worker that answers it,
// at a fast level (about a millisecond), when its variant is not made yet;
// a larger one is sent as it is until the background has made its variant.
inline constexpr std::uint64_t inline_compress_bytes = 256 * 1024;
// Larger documents are never compressed: the background makes them at the
// best level, about 1 MB a second for brotli, and reads them into memory
// whole; a larger one would hold the one background thread for minutes.
inline constexpr std::uint64_t max_compressed_document_bytes = 32ULL * 1024 * 1024;
// Variants waiting for the background thread; a request beyond is answered
// uncompressed and queues nothing, so a burst of new documents costs no
// memory beyond this.
inline constexpr std::size_t compress_queue_entries = 256;
// The "Compression:" line of the log comes at most this often, so a busy
// site's log is not filled with it.
inline constexpr std::chrono::seconds compress_report_interval{60};
// The bytes of variant files kept in compress_dir by default: ten times the
// default memory cache, since a folder is cheaper than memory and is shared
// by every server of a fleet.
inline constexpr std::uint64_t default_compress_dir_bytes = 1024ULL * 1024 * 1024;
// The most compress_dir_size takes: 16 TiB, beyond which the value is taken
// for a typing error.
inline constexpr std::uint64_t max_compress_dir_bytes = 16ULL * 1024 * 1024 * 1024 * 1024;
// The folder is looked at again after this many variants were written,
// even when this server's own count says it has room: other servers of
// the fleet write to it too.
inline constexpr std::size_t compress_dir_rescan_writes = 256;
// A folder over its size loses its least recently used files until it is
// at this share of the size, so that it is not looked at again at once.
inline constexpr std::uint64_t compress_dir_trim_percent = 90;
// A temporary file this old in the folder was left by a server that ended
// while writing it, and is removed when the folder is looked at.
inline constexpr std::chrono::hours compress_dir_stale_temporary{1};

// HTTP/3 (QUIC on the UDP port of a TLS port with "http3").

// How long a client may remember the HTTP/3 endpoint that Alt-Svc announces
// (its "ma"): a day, as other servers announce, so a client that found it
// once goes on using it without asking over TCP first, and one that finds it
// gone (the port reconfigured) falls back to TCP within a day.
inline constexpr std::uint32_t h3_alt_svc_max_age = 86400;

// The largest field section of a request (names, values and 32 bytes per
// field, as HTTP/3 counts), announced in SETTINGS_MAX_FIELD_SECTION_SIZE:
// the same bound as HTTP/2's header list, for the same reasons.
inline constexpr std::size_t h3_max_field_section_bytes = h2_max_header_list_bytes;

// QUIC connections one HTTP/3 port holds at once; a client beyond is
// refused (CONNECTION_REFUSED) before any state is kept for it. Each costs
// its TLS session, its QUIC state and at most h3_max_streams answers.
inline constexpr std::size_t h3_max_connections = 1024;

// Request streams a client may have open at once on one connection
// (initial_max_streams_bidi), as HTTP/2's SETTINGS_MAX_CONCURRENT_STREAMS;
// each closed stream lets the client open one more.
inline constexpr std::uint64_t h3_max_streams = h2_max_concurrent_streams;

// Bytes a client may send on one stream, and on the whole connection,
// before we read them (QUIC flow control): a request is a field section of
// at most h3_max_field_section_bytes and a body that is dropped.
inline constexpr std::uint64_t h3_stream_window = 256 * 1024;
inline constexpr std::uint64_t h3_connection_window = 1024 * 1024;

// A QUIC connection that carries nothing for this long ends (max_idle_timeout,
// the smaller of both sides' wins), as an idle HTTP/2 connection does.
inline constexpr std::chrono::seconds h3_idle_timeout = h2_idle_timeout;

// A QUIC handshake must complete within this time, as a TCP client's TLS
// handshake and head must within head_deadline.
inline constexpr std::chrono::seconds h3_handshake_timeout = head_deadline;

// A Retry token proves the client's address for this long: one round trip
// is all a real client needs between our Retry and its new Initial.
inline constexpr std::chrono::seconds h3_retry_token_lifetime{10};

// Bytes of file read for one piece of a response body, and the bytes of
// one answer's body handed to QUIC but not yet acknowledged: held until the
// client acknowledges them (QUIC may have to send them again), so this
// bounds what a slow or silent client costs per stream.
inline constexpr std::size_t h3_data_chunk_bytes = 16 * 1024;
inline constexpr std::size_t h3_max_unacked_body_bytes = 256 * 1024;
// The same for all the streams of one connection together, so that a
// client with many streams open that acknowledges nothing holds at most
// this much of ours.
inline constexpr std::size_t h3_max_unacked_connection_bytes = 1024 * 1024;

// Request body bytes dropped before the request is answered at once and
// the client is told to stop sending, as for HTTP/2.
inline constexpr std::uint64_t h3_max_dropped_body_bytes = h2_max_dropped_body_bytes;

// Stateless resets sent a second at most: each answers a packet of a
// connection we do not know, and must not turn the port into an amplifier.
inline constexpr std::uint32_t h3_stateless_resets_per_second = 100;

// Datagrams one connection may send in one turn of the loop before the
// others get theirs (ngtcp2's send quantum bounds it further).
inline constexpr std::size_t h3_packets_per_turn = 64;

// Datagrams read from the port's socket in one turn, before timers and
// writes of every connection get their turn.
inline constexpr std::size_t h3_reads_per_turn = 64;

// How often the endpoint's loop looks whether the process stops, at most.
inline constexpr std::chrono::milliseconds h3_stop_check{200};

}  // namespace tolvar
