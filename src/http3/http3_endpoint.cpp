/*
 * Serves HTTP/3 on one UDP socket from a single loop. run polls the socket, read_datagrams hands
 * packets to on_datagram, and this finds the connection by its connection id or takes a new client
 * through a Retry before keeping state for it. A QuicConnection couples an ngtcp2 connection with
 * an nghttp3 session: QUIC callbacks push stream bytes into nghttp3, whose callbacks build an
 * Http3Stream, answer it and hand out its body. Output leaves through QuicConnection::write after
 * a datagram was read or a timer ran. Ending a connection just sets its ended flag;
 * remove_finished later destroys it, so pointers and iterators in use stay valid.
 */
#include "http3/http3_endpoint.hpp"

#include <gnutls/crypto.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "http3/http3_request.hpp"
#include "lib/ascii.hpp"
#include "lib/file_descriptor.hpp"
#include "lib/limits.hpp"
#include "lib/listen_address.hpp"
#include "lib/utf8.hpp"
#include "log/access_log_line.hpp"
#include "log/log.hpp"
#include "net/quic_tls.hpp"
#include "site/request_handler.hpp"

namespace tolvar {

namespace {

// Our connection ids: long enough that a guess never lands on one.
constexpr std::size_t cid_length = 18;
// The largest datagram read, and the largest we send (ngtcp2 probes the
// path and sends no more than it allows).
constexpr std::size_t max_datagram = 65536;
// Sizes the stack buffers of write and close, and is also given to ngtcp2 as
// max_tx_udp_payload_size in start. The two belong together: a larger setting than buffer would
// gain nothing, since ngtcp2 is told the buffer's size with the call.
constexpr std::size_t max_sent_datagram = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;

// Nanoseconds of the steady clock, the unit ngtcp2 counts in. Expiries, packet times and the age
// of Retry tokens are compared with one another, so they have to come from this one clock; a wall
// clock could jump and fire or hold back timers.
ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Converts the chrono limits to ngtcp2's plain nanosecond counts; a limit of 2 s becomes
// 2,000,000,000.
template <class Duration>
ngtcp2_duration nanoseconds(Duration duration) {
  return static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
}

// Throws when the generator fails, so a caller never goes on with predictable bytes in an id or a
// secret.
void random_bytes(std::uint8_t* into, std::size_t size) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, into, size) != 0) {
    throw std::runtime_error("HTTP/3: no random bytes");
  }
}

// The key of by_cid is the raw bytes of the id. The length is passed explicitly because an id may
// hold zero bytes, which would cut a C string short.
std::string cid_key(const std::uint8_t* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

// Borrows the bytes of the buffer without taking a reference on it, so the view must not outlive
// the callback that received the buffer.
std::string_view view(const nghttp3_rcbuf* buffer) {
  const nghttp3_vec vec = nghttp3_rcbuf_get_buf(buffer);
  return {reinterpret_cast<const char*>(vec.base), vec.len};
}

struct Ngtcp2ConnDelete {
  void operator()(ngtcp2_conn* conn) const { ngtcp2_conn_del(conn); }
};
struct Nghttp3ConnDelete {
  void operator()(nghttp3_conn* conn) const { nghttp3_conn_del(conn); }
};

// The two low bits of a QUIC stream id tell its kind: bit 0 is the side that opened it, bit 1 is
// set for one direction. Ids 0, 4 and 8 are therefore request streams, while 2 is a one-way stream
// of the client and 3 one of ours.
bool is_client_bidi(std::int64_t stream_id) {
  return (stream_id & 0x3) == 0;
}

}  // namespace

// A request and its answer, from begin_headers until Http3Callbacks::stream_close erases it.
// nghttp3 is given pointers into response and pieces without a copy, so the object must stay at
// its address and alive until the stream closes; the map holds it by unique_ptr.
struct Http3Stream {
  std::int64_t id = 0;
  // Collects the fields as they arrive and is emptied by answer once the request has been built
  // from it.
  Http3RequestHead head;
  std::uint64_t body_bytes = 0;
  // Set at the first call of answer, even if the request turns out malformed. It makes later calls
  // do nothing and keeps fields that still arrive out of the head.
  bool requested = false;
  // Stays false for a malformed request, which is reset and gets no access log line.
  bool answered = false;
  // The request as it came, for the access log.
  SharedRequest logged;
  Response response;
  // Body bytes handed to nghttp3, and those of them acknowledged.
  std::uint64_t body_given = 0;
  // Pieces of a file body handed to nghttp3 and not yet acknowledged, with
  // their bytes and the acknowledged bytes of the first: QUIC may send any of
  // them again until the client has them.
  std::deque<std::string> pieces;
  // The sum of the sizes of pieces. A piece counts in full until its last byte is acknowledged,
  // because its memory is held that long.
  std::size_t unacked = 0;
  std::uint64_t front_acked = 0;
  // Set when read_body holds the stream back for one of the two limits; acked_stream_data clears
  // it and resumes the stream. Without the flag nothing would wake a stream that nghttp3 has
  // parked.
  bool waiting_for_acks = false;
  // After a failed read the body must not continue, as a later piece would stand at the wrong
  // place in it.
  bool body_failed = false;
  bool logged_answer = false;
};

struct QuicConnection;

// The endpoint's state, used by one loop. Connections reach back into it for the socket, the
// secrets and the id table.
struct Http3Endpoint::Impl {
  explicit Impl(Http3PortSettings given);

  void run(std::stop_token stop, const std::function<bool()>& stopping);
  void read_datagrams();
  void on_datagram(const std::uint8_t* data, std::size_t size, const SocketAddress& remote);
  void send_version_negotiation(const ngtcp2_version_cid& vc, const SocketAddress& remote);
  void send_retry(const ngtcp2_pkt_hd& hd, const SocketAddress& remote);
  void send_initial_close(const ngtcp2_pkt_hd& hd, std::uint64_t error,
                          const SocketAddress& remote);
  void send_stateless_reset(const std::uint8_t* dcid, std::size_t dcid_length, std::size_t size,
                            const SocketAddress& remote);
  void send(const std::uint8_t* data, std::size_t size, const SocketAddress& remote) {
    send(data, size, remote.get(), remote.length);
  }
  void send(const std::uint8_t* data, std::size_t size, const sockaddr* remote,
            socklen_t remote_length);
  void add_connection(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& original_dcid,
                      const std::uint8_t* data, std::size_t size, const SocketAddress& remote);
  void handle_timers();
  void remove_finished();
  ngtcp2_tstamp next_expiry() const;

  // Declared before tls, since the constructor moves the settings in and then builds the TLS
  // context from them; members are initialised in the order of their declaration.
  Http3PortSettings settings;
  QuicTlsContext tls;
  FileDescriptor socket;
  SocketAddress local;
  // Keys the Retry tokens. It is drawn at random in the constructor, so a token made under another
  // secret fails verification and its sender is refused.
  std::array<std::uint8_t, 32> token_secret{};
  // Stateless reset tokens are derived from this secret and a connection id, so the token of a
  // connection already removed can be computed again from the id alone.
  std::array<std::uint8_t, 32> reset_secret{};
  // Finds the connection a datagram belongs to. Several ids lead to the same connection and the
  // pointers own nothing, so a connection's keys must be erased before it is destroyed.
  std::unordered_map<std::string, QuicConnection*> by_cid;
  // Owns the connections, keyed by their own address. Entries are erased in remove_finished alone;
  // the rest of the code marks them ended, which lets handle_timers walk the map while connections
  // fail under it.
  std::unordered_map<QuicConnection*, std::unique_ptr<QuicConnection>> connections;
  // The stateless resets left in the current second.
  std::uint32_t resets_left = h3_stateless_resets_per_second;
  std::chrono::steady_clock::time_point resets_refilled{};
};

// One QUIC connection and its HTTP/3 session.
struct QuicConnection {
  // Leaves conn and h3 empty: start creates the first, and the completed handshake the second. The
  // error starts at code 0, which read takes as a sign that no callback has named a more exact
  // one.
  QuicConnection(Http3Endpoint::Impl& owner, const SocketAddress& remote)
      : endpoint(owner), remote(remote), client(address_text(remote)) {
    ngtcp2_connection_close_error_default(&close_error);
  }

  // Must succeed before any other method touches conn. On false the caller marks the connection
  // ended, which keeps the others away from it.
  bool start(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& original_dcid);
  // Reads one datagram; false when the connection has ended.
  bool read(const std::uint8_t* data, std::size_t size, const SocketAddress& from);
  // Writes what QUIC and HTTP/3 have to send; false when the connection
  // has ended.
  bool write();
  // Ends the connection with CONNECTION_CLOSE (as set in close_error).
  void close();
  bool on_timer();
  bool start_http3();

  // The stream's request is complete: answer it.
  void answer(Http3Stream& stream);
  void log_answer(Http3Stream& stream);
  void register_cid(const ngtcp2_cid& cid);
  void forget_cid(const ngtcp2_cid& cid);

  Http3Stream* find(std::int64_t stream_id) {
    const auto found = streams.find(stream_id);
    return found == streams.end() ? nullptr : found->second.get();
  }

  Http3Endpoint::Impl& endpoint;
  SocketAddress remote;
  std::string client;
  // What the TLS session uses to find its QUIC connection. It is declared before tls and so
  // destroyed after it.
  QuicSessionRef ref;
  GnutlsSession tls;
  // Declared after tls and before h3, so destruction runs the other way: the HTTP/3 session goes
  // first, then the QUIC connection, then the TLS session whose handle it was given.
  std::unique_ptr<ngtcp2_conn, Ngtcp2ConnDelete> conn;
  std::unique_ptr<nghttp3_conn, Nghttp3ConnDelete> h3;
  // Where packets go. ngtcp2 rewrites it on writing when the client's validated address changes,
  // whereas remote keeps the address the connection started from.
  ngtcp2_path_storage path{};
  ngtcp2_connection_close_error close_error{};
  // Exactly the keys under which by_cid leads here, so that removal need not search the whole
  // table. register_cid and forget_cid keep both in step.
  std::vector<std::string> cids;
  std::unordered_map<std::int64_t, std::unique_ptr<Http3Stream>> streams;
  // File body bytes of all streams that wait for acknowledgement.
  std::size_t unacked = 0;
  // Once set, the connection neither reads nor writes and waits for remove_finished. conn may be
  // null in this state if start failed, so loops test the flag before using it.
  bool ended = false;
};

namespace {

// The user data is the this pointer given to both libraries in start and start_http3, valid
// because a connection is held by unique_ptr and does not move.
QuicConnection& of(void* user_data) {
  return *static_cast<QuicConnection*>(user_data);
}

// ngtcp2's callbacks, with the connection as user data.
struct QuicCallbacks {
  static void rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx* /*context*/) {
    random_bytes(dest, size);
  }

  // ngtcp2 calls this when it wants another id to offer the client. The id is registered before it
  // can be used, since a packet arriving under an unlisted id would be treated as one of an
  // unknown connection. Failure is returned as a code, which makes ngtcp2 fail the call under way.
  static int get_new_connection_id(ngtcp2_conn* /*conn*/, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t length, void* user_data) {
    QuicConnection& connection = of(user_data);
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = length;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, connection.endpoint.reset_secret.data(),
                                                     connection.endpoint.reset_secret.size(),
                                                     cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    connection.register_cid(*cid);
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn* /*conn*/, const ngtcp2_cid* cid, void* user_data) {
    of(user_data).forget_cid(*cid);
    return 0;
  }

  // The HTTP/3 session can start now, as its streams need the keys and the stream limits the
  // handshake brought. False ends the connection.
  static int handshake_completed(ngtcp2_conn* /*conn*/, void* user_data) {
    return of(user_data).start_http3() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  // Feeds stream bytes to nghttp3, which calls back into Http3Callbacks from inside this call: a
  // request may be parsed, handled and its response submitted before it returns.
  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                              std::uint64_t /*offset*/, const std::uint8_t* data, std::size_t size,
                              void* user_data, void* /*stream_user_data*/) {
    QuicConnection& connection = of(user_data);
    if (!connection.h3) return NGTCP2_ERR_CALLBACK_FAILURE;
    const nghttp3_ssize consumed = nghttp3_conn_read_stream(
        connection.h3.get(), stream_id, data, size, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    if (consumed < 0) {
      // The error is stored here because ngtcp2 reports just a callback failure to read, which
      // would otherwise send a general transport error in place of the HTTP/3 code.
      ngtcp2_connection_close_error_set_application_error(
          &connection.close_error,
          nghttp3_err_infer_quic_app_error_code(static_cast<int>(consumed)), nullptr, 0);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // What nghttp3 has taken (fields, frames, the body it dropped to us)
    // frees the client's window.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, static_cast<std::uint64_t>(consumed));
    // QUIC limits both the stream and the connection as a whole. If this second credit were left
    // out, the client would stall after h3_connection_window bytes over all its streams.
    ngtcp2_conn_extend_max_offset(conn, static_cast<std::uint64_t>(consumed));
    return 0;
  }

  // Passes the acknowledgement on to nghttp3, which works out how much of it was body and reports
  // that through Http3Callbacks::acked_stream_data. The count passed there leaves out frame
  // headers, so it matches the pieces.
  static int acked_stream_data_offset(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                                      std::uint64_t /*offset*/, std::uint64_t size, void* user_data,
                                      void* /*stream_user_data*/) {
    QuicConnection& connection = of(user_data);
    if (connection.h3 && nghttp3_conn_add_ack_offset(connection.h3.get(), stream_id, size) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  // Closes the stream in nghttp3, whose own stream_close callback then logs the answer and erases
  // the Http3Stream. A stream nghttp3 does not know is no error, because it may have closed before
  // anything of it was read.
  static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                          std::uint64_t app_error_code, void* user_data,
                          void* /*stream_user_data*/) {
    QuicConnection& connection = of(user_data);
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) == 0) {
      app_error_code = NGHTTP3_H3_NO_ERROR;
    }
    if (connection.h3) {
      const int result = nghttp3_conn_close_stream(connection.h3.get(), stream_id, app_error_code);
      if (result != 0 && result != NGHTTP3_ERR_STREAM_NOT_FOUND) {
        ngtcp2_connection_close_error_set_application_error(
            &connection.close_error, nghttp3_err_infer_quic_app_error_code(result), nullptr, 0);
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
    }
    // A closed request stream lets the client open another.
    if (is_client_bidi(stream_id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
  }

  // The client gave up sending, so nghttp3 stops reading the stream; the stream's entry stays
  // until QUIC closes it.
  static int stream_reset(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                          std::uint64_t /*final_size*/, std::uint64_t /*app_error_code*/,
                          void* user_data, void* /*stream_user_data*/) {
    QuicConnection& connection = of(user_data);
    if (connection.h3 && nghttp3_conn_shutdown_stream_read(connection.h3.get(), stream_id) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int stream_stop_sending(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                                 std::uint64_t /*app_error_code*/, void* user_data,
                                 void* /*stream_user_data*/) {
    QuicConnection& connection = of(user_data);
    if (connection.h3 && nghttp3_conn_shutdown_stream_read(connection.h3.get(), stream_id) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  // The counterpart of nghttp3_conn_block_stream in write: the client has opened the stream's
  // window again, so nghttp3 may offer its data once more.
  static int extend_max_stream_data(ngtcp2_conn* /*conn*/, std::int64_t stream_id,
                                    std::uint64_t /*max_data*/, void* user_data,
                                    void* /*stream_user_data*/) {
    QuicConnection& connection = of(user_data);
    if (connection.h3 && nghttp3_conn_unblock_stream(connection.h3.get(), stream_id) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  // Keeps nghttp3's limit level with the one QUIC has announced, which grows by one as request
  // streams close. Before the handshake ends there is no session to tell; start_http3 sets the
  // first value.
  static int extend_max_remote_streams_bidi(ngtcp2_conn* /*conn*/, std::uint64_t max_streams,
                                            void* user_data) {
    QuicConnection& connection = of(user_data);
    if (connection.h3) nghttp3_conn_set_max_client_streams_bidi(connection.h3.get(), max_streams);
    return 0;
  }
};

// nghttp3's callbacks, with the connection as user data.
struct Http3Callbacks {
  static int acked_stream_data(nghttp3_conn* conn, std::int64_t stream_id, std::uint64_t size,
                               void* user_data, void* /*stream_user_data*/) {
    QuicConnection& connection = of(user_data);
    Http3Stream* stream = connection.find(stream_id);
    if (stream == nullptr) return 0;
    // The client has these bytes: pieces wholly acknowledged go.
    stream->front_acked += size;
    bool freed = false;
    while (!stream->pieces.empty() && stream->front_acked >= stream->pieces.front().size()) {
      const std::size_t piece = stream->pieces.front().size();
      stream->front_acked -= piece;
      stream->unacked -= piece;
      connection.unacked -= piece;
      stream->pieces.pop_front();
      freed = true;
    }
    // Space counts only once a whole piece is gone, and with the connection still at its limit a
    // resumed stream would be held back again at once.
    if (!freed || connection.unacked >= h3_max_unacked_connection_bytes) return 0;
    // Streams held back for acknowledgements may go on (at most
    // h3_max_streams of them to look at).
    for (auto& [id, waiting] : connection.streams) {
      if (waiting->waiting_for_acks && waiting->unacked < h3_max_unacked_body_bytes) {
        waiting->waiting_for_acks = false;
        nghttp3_conn_resume_stream(conn, id);
      }
    }
    return 0;
  }

  // The end of an Http3Stream: pointers to it are invalid afterwards, and the response goes with
  // it.
  static int stream_close(nghttp3_conn* /*conn*/, std::int64_t stream_id,
                          std::uint64_t /*app_error_code*/, void* user_data,
                          void* /*stream_user_data*/) {
    QuicConnection& connection = of(user_data);
    const auto found = connection.streams.find(stream_id);
    if (found == connection.streams.end()) return 0;
    if (found->second->answered) connection.log_answer(*found->second);
    // Must come before the erase. Bytes left in the connection's total would never be taken off
    // again, and enough of them would stop the file bodies of its other streams for good.
    connection.unacked -= found->second->unacked;
    connection.streams.erase(found);
    return 0;
  }

  static int recv_data(nghttp3_conn* /*conn*/, std::int64_t stream_id, const std::uint8_t* /*data*/,
                       std::size_t size, void* user_data, void* /*stream_user_data*/) {
    // The body is dropped; its window is returned as it is read.
    QuicConnection& connection = of(user_data);
    // nghttp3_conn_read_stream does not count body bytes in what it returns, so recv_stream_data
    // has not given this part of the window back.
    ngtcp2_conn_extend_max_stream_offset(connection.conn.get(), stream_id, size);
    ngtcp2_conn_extend_max_offset(connection.conn.get(), size);
    Http3Stream* stream = connection.find(stream_id);
    if (stream == nullptr) return 0;
    stream->body_bytes += size;
    // A long body is not waited for: the request is answered now and the
    // client told to stop sending.
    if (stream->body_bytes > h3_max_dropped_body_bytes && !stream->requested) {
      connection.answer(*stream);
      ngtcp2_conn_shutdown_stream_read(connection.conn.get(), stream_id, NGHTTP3_H3_NO_ERROR);
    }
    return 0;
  }

  // Bytes nghttp3 had to hold back when they were read and has now used. They were not in the
  // count recv_stream_data credited, so the window is returned here.
  static int deferred_consume(nghttp3_conn* /*conn*/, std::int64_t stream_id, std::size_t consumed,
                              void* user_data, void* /*stream_user_data*/) {
    QuicConnection& connection = of(user_data);
    ngtcp2_conn_extend_max_stream_offset(connection.conn.get(), stream_id, consumed);
    ngtcp2_conn_extend_max_offset(connection.conn.get(), consumed);
    return 0;
  }

  // Makes the entry that the later callbacks look up by id; those that find none do nothing and
  // report success.
  static int begin_headers(nghttp3_conn* /*conn*/, std::int64_t stream_id, void* user_data,
                           void* /*stream_user_data*/) {
    QuicConnection& connection = of(user_data);
    auto stream = std::make_unique<Http3Stream>();
    stream->id = stream_id;
    connection.streams.try_emplace(stream_id, std::move(stream));
    return 0;
  }

  static int recv_header(nghttp3_conn* /*conn*/, std::int64_t stream_id, std::int32_t /*token*/,
                         nghttp3_rcbuf* name, nghttp3_rcbuf* value, std::uint8_t /*flags*/,
                         void* user_data, void* /*stream_user_data*/) {
    QuicConnection& connection = of(user_data);
    Http3Stream* stream = connection.find(stream_id);
    if (stream == nullptr || stream->requested) return 0;
    // A malformed section is noted here and refused once it is complete.
    add_http3_field(stream->head, view(name), view(value));
    return 0;
  }

  static int end_headers(nghttp3_conn* /*conn*/, std::int64_t stream_id, int fin, void* user_data,
                         void* /*stream_user_data*/) {
    QuicConnection& connection = of(user_data);
    Http3Stream* stream = connection.find(stream_id);
    if (stream == nullptr) return 0;
    // A request without a body is answered at once; one with a body once
    // the body has ended (end_stream) or grown too long.
    if (fin != 0) connection.answer(*stream);
    return 0;
  }

  // Also called for a request whose headers already ended the stream; answer sees requested and
  // returns.
  static int end_stream(nghttp3_conn* /*conn*/, std::int64_t stream_id, void* user_data,
                        void* /*stream_user_data*/) {
    QuicConnection& connection = of(user_data);
    if (Http3Stream* stream = connection.find(stream_id)) connection.answer(*stream);
    return 0;
  }

  // nghttp3 wants no more input on the stream. That QUIC no longer has the stream means the aim is
  // already reached, so it is not reported as a failure, which would end the whole connection.
  static int stop_sending(nghttp3_conn* /*conn*/, std::int64_t stream_id,
                          std::uint64_t app_error_code, void* user_data,
                          void* /*stream_user_data*/) {
    const int result =
        ngtcp2_conn_shutdown_stream_read(of(user_data).conn.get(), stream_id, app_error_code);
    return result == 0 || result == NGTCP2_ERR_STREAM_NOT_FOUND ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
  }

  static int reset_stream(nghttp3_conn* /*conn*/, std::int64_t stream_id,
                          std::uint64_t app_error_code, void* user_data,
                          void* /*stream_user_data*/) {
    const int result =
        ngtcp2_conn_shutdown_stream_write(of(user_data).conn.get(), stream_id, app_error_code);
    return result == 0 || result == NGTCP2_ERR_STREAM_NOT_FOUND ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
  }

  // The next piece of an answer's body: a body in memory at once (it stays
  // in the stream's answer until the stream closes), a file
  // h3_data_chunk_bytes at a time, kept until the client acknowledges it,
  // while at most h3_max_unacked_body_bytes wait for acknowledgement.
  static nghttp3_ssize read_body(nghttp3_conn* /*conn*/, std::int64_t stream_id, nghttp3_vec* vec,
                                 std::size_t count, std::uint32_t* flags, void* user_data,
                                 void* /*stream_user_data*/) {
    QuicConnection& connection = of(user_data);
    Http3Stream* stream = connection.find(stream_id);
    // Without a stream or room for a single vector there is nothing valid to point at.
    if (stream == nullptr || count == 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
    Body& body = stream->response.body;
    const std::uint64_t total = body_size(body);
    // The whole text is handed over in one vector that points into the response. body_given jumps
    // to the total, which is also what the access log will show.
    if (const auto* text = std::get_if<std::string>(&body)) {
      vec[0].base =
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(text->data())) + stream->body_given;
      vec[0].len = static_cast<std::size_t>(total - stream->body_given);
      stream->body_given = total;
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return 1;
    }
    // Reporting an error would bring down the connection; blocking leaves the stream idle until
    // its reset has closed it.
    if (stream->body_failed) return NGHTTP3_ERR_WOULDBLOCK;
    if (stream->body_given == total) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    // Checked before reading, so the limits may be passed by part of one chunk: at one byte under
    // the limit a full chunk is still read. This bounds the memory a client can tie up by
    // acknowledging slowly.
    if (stream->unacked >= h3_max_unacked_body_bytes ||
        connection.unacked >= h3_max_unacked_connection_bytes) {
      stream->waiting_for_acks = true;
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    const FileSlice& slice = std::get<FileSlice>(body);
    // The last piece is just what remains: with 10 bytes left, 10 are read, whatever the chunk
    // size.
    const auto wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(h3_data_chunk_bytes, total - stream->body_given));
    std::string piece(wanted, '\0');
    std::size_t got = 0;
    while (got < wanted) {
      // Reads at an absolute place, so the descriptor's own position plays no part. For a slice
      // that starts at 1000 with 500 bytes given and 100 of this piece read, the next read is at
      // 1600. The loop goes on after short reads, since the piece must be full before it is handed
      // out.
      const ssize_t n = ::pread(slice.file.get(), piece.data() + got, wanted - got,
                                static_cast<off_t>(slice.offset + stream->body_given + got));
      if (n < 0 && errno == EINTR) continue;
      // The file shrank or cannot be read: the stream alone is reset, so
      // the client knows its body is cut short; nghttp3 lets it go when QUIC
      // closes it, and sends nothing more of it meanwhile.
      if (n <= 0) {
        stream->body_failed = true;
        ngtcp2_conn_shutdown_stream(connection.conn.get(), stream_id, NGHTTP3_H3_INTERNAL_ERROR);
        return NGHTTP3_ERR_WOULDBLOCK;
      }
      got += static_cast<std::size_t>(n);
    }
    // The four updates belong together: acked_stream_data later subtracts the piece's size from
    // both unacked counts, and body_given sets the place of the next read.
    stream->pieces.push_back(std::move(piece));
    stream->unacked += wanted;
    connection.unacked += wanted;
    stream->body_given += wanted;
    // The address is taken after the move, from the string in the deque, because a short string
    // keeps its bytes inside the object. A deque leaves its other elements in place when pieces
    // are added at the back or removed at the front, which a vector would not.
    const std::string& kept = stream->pieces.back();
    vec[0].base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(kept.data()));
    vec[0].len = kept.size();
    if (stream->body_given == total) *flags |= NGHTTP3_DATA_FLAG_EOF;
    return 1;
  }
};

// Called by the TLS glue of ngtcp2 with the reference filled in by start, when it has to get from
// the TLS session to the QUIC connection.
ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnection*>(ref->user_data)->conn.get();
}

}  // namespace

// Builds the QUIC side for a client whose Retry token was verified. hd is its Initial packet;
// original_dcid is the id from its very first packet, recovered from the token. The ids are
// registered last, so a failure leaves nothing in by_cid.
bool QuicConnection::start(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& original_dcid) {
  ngtcp2_callbacks callbacks{};
  callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = QuicCallbacks::rand;
  callbacks.get_new_connection_id = QuicCallbacks::get_new_connection_id;
  callbacks.remove_connection_id = QuicCallbacks::remove_connection_id;
  callbacks.handshake_completed = QuicCallbacks::handshake_completed;
  callbacks.recv_stream_data = QuicCallbacks::recv_stream_data;
  callbacks.acked_stream_data_offset = QuicCallbacks::acked_stream_data_offset;
  callbacks.stream_close = QuicCallbacks::stream_close;
  callbacks.stream_reset = QuicCallbacks::stream_reset;
  callbacks.stream_stop_sending = QuicCallbacks::stream_stop_sending;
  callbacks.extend_max_stream_data = QuicCallbacks::extend_max_stream_data;
  callbacks.extend_max_remote_streams_bidi = QuicCallbacks::extend_max_remote_streams_bidi;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp();
  settings.max_tx_udp_payload_size = max_sent_datagram;
  settings.handshake_timeout = nanoseconds(h3_handshake_timeout);
  // ngtcp2 treats the client's address as validated when the Initial carries a token it was told
  // of here, and is then not held to the small amount it may send to an unproven address.
  settings.token = hd.token;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_remote = h3_stream_window;
  params.initial_max_stream_data_uni = h3_stream_window;
  params.initial_max_data = h3_connection_window;
  // The first allowance of request streams. QuicCallbacks::stream_close adds one for each request
  // stream that closes, so the number open at once stays at this limit.
  params.initial_max_streams_bidi = h3_max_streams;
  // The client's control stream and its two QPACK streams.
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout = nanoseconds(h3_idle_timeout);
  params.active_connection_id_limit = 4;
  // The client compares this and the Retry's id with what it saw itself, and drops the connection
  // if either differs. That shows it nobody on the way forged the Retry.
  params.original_dcid = original_dcid;
  // The address was validated by our Retry: the client's Initial is sent to
  // the id our Retry chose.
  params.retry_scid = hd.dcid;
  params.retry_scid_present = 1;
  params.stateless_reset_token_present = 1;

  // The id the client will use for us from its next packets on. Its length has to be cid_length,
  // because packets with a short header do not state it and on_datagram assumes that value.
  ngtcp2_cid scid;
  scid.datalen = cid_length;
  random_bytes(scid.data, scid.datalen);
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                   endpoint.reset_secret.data(),
                                                   endpoint.reset_secret.size(), &scid) != 0) {
    return false;
  }

  ngtcp2_path_storage_init(&path, endpoint.local.get(), endpoint.local.length, remote.get(),
                           remote.length, nullptr);
  ngtcp2_conn* raw = nullptr;
  if (ngtcp2_conn_server_new(&raw, &hd.scid, &scid, &path.path, hd.version, &callbacks, &settings,
                             &params, nullptr, this) != 0) {
    return false;
  }
  // Owned before the TLS session is made, since the session reaches conn through conn_of_ref.
  conn.reset(raw);
  ref.conn_ref.get_conn = conn_of_ref;
  ref.conn_ref.user_data = this;
  tls = endpoint.tls.new_session(ref);
  if (!tls) return false;
  ngtcp2_conn_set_tls_native_handle(raw, tls.get());
  register_cid(scid);
  // The client keeps sending to the id of our Retry until it has seen scid, so both have to lead
  // here.
  register_cid(hd.dcid);
  return true;
}

// An id already in the table stays with its holder and is not noted in cids, so this connection
// will not later remove an entry that belongs to another.
void QuicConnection::register_cid(const ngtcp2_cid& cid) {
  std::string key = cid_key(cid.data, cid.datalen);
  if (endpoint.by_cid.try_emplace(key, this).second) cids.push_back(std::move(key));
}

void QuicConnection::forget_cid(const ngtcp2_cid& cid) {
  const std::string key = cid_key(cid.data, cid.datalen);
  const auto found = endpoint.by_cid.find(key);
  // Erases the entry only if it is ours, for the same reason register_cid leaves a taken one
  // alone.
  if (found != endpoint.by_cid.end() && found->second == this) endpoint.by_cid.erase(found);
  std::erase(cids, key);
}

// Creates the nghttp3 session and opens the streams it needs, once, from handshake_completed.
// False makes that callback fail, which ends the connection.
bool QuicConnection::start_http3() {
  nghttp3_callbacks callbacks{};
  callbacks.acked_stream_data = Http3Callbacks::acked_stream_data;
  callbacks.stream_close = Http3Callbacks::stream_close;
  callbacks.recv_data = Http3Callbacks::recv_data;
  callbacks.deferred_consume = Http3Callbacks::deferred_consume;
  callbacks.begin_headers = Http3Callbacks::begin_headers;
  callbacks.recv_header = Http3Callbacks::recv_header;
  callbacks.end_headers = Http3Callbacks::end_headers;
  callbacks.end_stream = Http3Callbacks::end_stream;
  callbacks.stop_sending = Http3Callbacks::stop_sending;
  callbacks.reset_stream = Http3Callbacks::reset_stream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = h3_max_field_section_bytes;
  // No dynamic table either way: what it saves for a few requests is not
  // worth the state each connection would keep.
  settings.qpack_max_dtable_capacity = 0;
  settings.qpack_blocked_streams = 0;
  nghttp3_conn* raw = nullptr;
  if (nghttp3_conn_server_new(&raw, &callbacks, &settings, nullptr, this) != 0) return false;
  h3.reset(raw);
  nghttp3_conn_set_max_client_streams_bidi(raw, h3_max_streams);
  // HTTP/3 needs three one-way streams from us: control, QPACK encoder and QPACK decoder. A client
  // that allows fewer cannot be served, and this is found before the first is opened.
  if (ngtcp2_conn_get_streams_uni_left(conn.get()) < 3) return false;
  std::int64_t control = 0;
  std::int64_t encoder = 0;
  std::int64_t decoder = 0;
  if (ngtcp2_conn_open_uni_stream(conn.get(), &control, nullptr) != 0 ||
      nghttp3_conn_bind_control_stream(raw, control) != 0 ||
      ngtcp2_conn_open_uni_stream(conn.get(), &encoder, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn.get(), &decoder, nullptr) != 0 ||
      nghttp3_conn_bind_qpack_streams(raw, encoder, decoder) != 0) {
    return false;
  }
  return true;
}

// Turns the collected head into a request, runs the handler and submits the response. It is
// reached from end_headers, end_stream and a body grown too long, so the first line lets one of
// them through. The handler runs inside the callback on the endpoint's loop: while it works, no
// other connection is served.
void QuicConnection::answer(Http3Stream& stream) {
  if (stream.requested) return;
  stream.requested = true;
  if (!complete_http3_head(stream.head)) {
    // Never handled: the request is malformed (RFC 9114, 4.1.2).
    log_debug([&] { return "HTTP/3 request refused: " + stream.head.problem; });
    // Both directions are reset; nghttp3 lets the stream go once QUIC
    // closes it.
    ngtcp2_conn_shutdown_stream(conn.get(), stream.id, NGHTTP3_H3_MESSAGE_ERROR);
    return;
  }
  SharedRequest request = make_http3_request(stream.head, false);
  // The access log reads the request as it came; the handler reads it
  // decoded where it is not well-formed UTF-8.
  stream.logged = request;
  if (!is_valid_utf8(request.request.text)) request = make_http3_request(stream.head, true);
  // Frees the collected fields; both forms of the request have been made from them by now.
  stream.head = Http3RequestHead{};
  stream.response = handle_request(request.request, "443", endpoint.settings.port_text);
  stream.answered = true;

  const std::string status = std::to_string(stream.response.status);
  std::vector<std::string> names;
  // The reserve is needed for correctness: head stores pointers into these strings, and a vector
  // that grew would move them, leaving the pointers of short names dangling.
  names.reserve(stream.response.fields.size());
  std::vector<nghttp3_nv> head;
  head.reserve(stream.response.fields.size() + 1);
  const auto add = [&head](std::string_view name, std::string_view value) {
    // The library copies names and values before submit returns.
    head.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP3_NV_FLAG_NONE});
  };
  // Pseudo-header fields have to come before the regular ones.
  add(":status", status);
  for (const HeaderField& field : stream.response.fields) {
    std::string& name = names.emplace_back(field.name);
    // HTTP/3 requires field names in lower case; a client treats a name with capitals as
    // malformed.
    std::transform(name.begin(), name.end(), name.begin(), lower_ascii);
    add(name, field.value);
  }
  nghttp3_data_reader reader{Http3Callbacks::read_body};
  // Without a reader nghttp3 ends the stream right after the header fields, so an empty body does
  // not reach read_body.
  const bool has_body = body_size(stream.response.body) > 0;
  if (nghttp3_conn_submit_response(h3.get(), stream.id, head.data(), head.size(),
                                   has_body ? &reader : nullptr) != 0) {
    ngtcp2_conn_shutdown_stream(conn.get(), stream.id, NGHTTP3_H3_INTERNAL_ERROR);
  }
}

// Writes one line per answer, from Http3Callbacks::stream_close or, for streams still open when
// their connection goes, from remove_finished. body_bytes is what was handed to nghttp3, which may
// be more than the client received.
void QuicConnection::log_answer(Http3Stream& stream) {
  AccessLog* log = endpoint.settings.access_log;
  if (log == nullptr || stream.logged_answer) return;
  stream.logged_answer = true;
  AccessEntry entry = access_entry_of(stream.logged.request, stream.response);
  entry.client = client;
  entry.body_bytes = stream.body_given;
  log->write(format_access_line(entry, access_time_text(std::time(nullptr))));
}

// Gives one datagram to ngtcp2, which runs the callbacks above, and then sends what came of it:
// acknowledgements, handshake data, answers. On an error the connection is closed with the most
// exact code known.
bool QuicConnection::read(const std::uint8_t* data, std::size_t size, const SocketAddress& from) {
  // Datagrams still on their way to a connection that has ended go
  // unanswered until it is removed.
  if (ended) return false;
  // The path of this datagram, not the stored one: a different sender address is how ngtcp2
  // notices that the client has moved.
  ngtcp2_path_storage incoming;
  ngtcp2_path_storage_init(&incoming, endpoint.local.get(), endpoint.local.length, from.get(),
                           from.length, nullptr);
  ngtcp2_pkt_info info{};
  const int result =
      ngtcp2_conn_read_pkt(conn.get(), &incoming.path, &info, data, size, timestamp());
  if (result == 0) return write();
  switch (result) {
    // The client has closed the connection, or ngtcp2 wants it dropped without a word, so no
    // CONNECTION_CLOSE is sent.
    case NGTCP2_ERR_DRAINING:
    case NGTCP2_ERR_DROP_CONN:
      ended = true;
      return false;
    case NGTCP2_ERR_CRYPTO:
      // A code other than 0 was set by a callback that knew the cause, such as recv_stream_data,
      // and must not be overwritten.
      if (close_error.error_code == 0) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &close_error, ngtcp2_conn_get_tls_alert(conn.get()), nullptr, 0);
      }
      break;
    default:
      if (close_error.error_code == 0) {
        ngtcp2_connection_close_error_set_transport_error_liberr(&close_error, result, nullptr, 0);
      }
      break;
  }
  close();
  return false;
}

// Alternates between asking nghttp3 for stream data and letting ngtcp2 pack it. It stops when
// ngtcp2 has nothing to send or may not send, or after h3_packets_per_turn datagrams, so that one
// large answer does not hold up the other connections; the rest follows at the next datagram or
// timer.
bool QuicConnection::write() {
  if (ended) return false;
  // Kept outside the loop, because after NGTCP2_ERR_WRITE_MORE it holds a packet begun but not
  // finished, which the next round goes on filling.
  std::array<std::uint8_t, max_sent_datagram> buffer;
  const ngtcp2_tstamp now = timestamp();
  std::size_t sent = 0;
  // Each round sends a datagram or moves a stream out of the way (blocked,
  // shut, packed into the datagram under way): bounded by both.
  const std::size_t rounds = 4 * h3_packets_per_turn + 2 * h3_max_streams;
  for (std::size_t round = 0; round < rounds; ++round) {
    if (sent == h3_packets_per_turn) break;
    // With -1 and no vectors ngtcp2 still writes acknowledgements, handshake data and
    // retransmissions. This is the case before HTTP/3 starts, when no stream has data, and when
    // the client's connection window is used up.
    std::int64_t stream_id = -1;
    int fin = 0;
    std::array<nghttp3_vec, 16> vec{};
    nghttp3_ssize count = 0;
    if (h3 && ngtcp2_conn_get_max_data_left(conn.get()) > 0) {
      count = nghttp3_conn_writev_stream(h3.get(), &stream_id, &fin, vec.data(), vec.size());
      if (count < 0) {
        ngtcp2_connection_close_error_set_application_error(
            &close_error, nghttp3_err_infer_quic_app_error_code(static_cast<int>(count)), nullptr,
            0);
        close();
        return false;
      }
    }
    ngtcp2_ssize written_data = -1;
    // Tells ngtcp2 that more may follow, so small pieces such as a response's header fields and
    // its body can share one datagram.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin != 0) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize written = ngtcp2_conn_writev_stream(
        conn.get(), &path.path, &info, buffer.data(), buffer.size(), &written_data, flags,
        stream_id, reinterpret_cast<const ngtcp2_vec*>(vec.data()), static_cast<std::size_t>(count),
        now);
    if (written < 0) {
      switch (written) {
        // The stream's window is full. nghttp3 must put it aside, or it would offer the same
        // stream again in the next round; extend_max_stream_data brings it back.
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          nghttp3_conn_block_stream(h3.get(), stream_id);
          continue;
        // Our side of the stream was already shut, for instance by the reset after a failed file
        // read, so nghttp3 is told to offer nothing more of it.
        case NGTCP2_ERR_STREAM_SHUT_WR:
          nghttp3_conn_shutdown_stream_write(h3.get(), stream_id);
          continue;
        // Not a failure: the data was taken and the packet has room left. The offset must be
        // advanced before the next round, or nghttp3 would offer the same bytes twice.
        case NGTCP2_ERR_WRITE_MORE:
          if (nghttp3_conn_add_write_offset(h3.get(), stream_id,
                                            static_cast<std::size_t>(written_data)) != 0) {
            close();
            return false;
          }
          continue;
        default:
          ngtcp2_connection_close_error_set_transport_error_liberr(
              &close_error, static_cast<int>(written), nullptr, 0);
          close();
          return false;
      }
    }
    // The same step for data in a packet that is now complete. written_data stays -1 when ngtcp2
    // took nothing of the stream, and stream_id is -1 when none was offered.
    if (written_data >= 0 && stream_id >= 0 &&
        nghttp3_conn_add_write_offset(h3.get(), stream_id,
                                      static_cast<std::size_t>(written_data)) != 0) {
      close();
      return false;
    }
    // Nothing to send, or congestion control or pacing forbids it for now.
    if (written == 0) break;
    // Where ngtcp2 says: the path it validated, when the client moved.
    endpoint.send(buffer.data(), static_cast<std::size_t>(written), path.path.remote.addr,
                  path.path.remote.addrlen);
    ++sent;
  }
  // Tells ngtcp2 when this burst went out, from which it paces the next one; the pause then shows
  // up in the connection's expiry.
  ngtcp2_conn_update_pkt_tx_time(conn.get(), now);
  return true;
}

// Sends one CONNECTION_CLOSE and keeps nothing to repeat it with: later datagrams are ignored
// until the connection is removed. ended is set first, so it holds whether or not a packet could
// be written. Needs conn, so it must not be called after a failed start.
void QuicConnection::close() {
  if (ended) return;
  ended = true;
  // The closing was already sent, or the client began it; another packet would be wrong in either
  // state.
  if (ngtcp2_conn_is_in_closing_period(conn.get()) ||
      ngtcp2_conn_is_in_draining_period(conn.get())) {
    return;
  }
  std::array<std::uint8_t, max_sent_datagram> buffer;
  ngtcp2_pkt_info info{};
  const ngtcp2_ssize written = ngtcp2_conn_write_connection_close(
      conn.get(), &path.path, &info, buffer.data(), buffer.size(), &close_error, timestamp());
  if (written > 0) {
    endpoint.send(buffer.data(), static_cast<std::size_t>(written), path.path.remote.addr,
                  path.path.remote.addrlen);
  }
}

// Lets ngtcp2 act on its timer, such as a loss or an acknowledgement due, and then writes, since
// the expiry itself sends nothing.
bool QuicConnection::on_timer() {
  const int result = ngtcp2_conn_handle_expiry(conn.get(), timestamp());
  if (result != 0) {
    // Idle too long, or the handshake took too long: nothing more is said.
    ended = true;
    return false;
  }
  return write();
}

// Binds the port and draws the secrets; every failure throws, so an Impl that exists can receive.
// An address left empty means all IPv4 addresses of the host.
Http3Endpoint::Impl::Impl(Http3PortSettings given) : settings(std::move(given)), tls(settings.tls) {
  const std::string address = settings.address.empty() ? "0.0.0.0" : settings.address;
  const std::optional<SocketAddress> where =
      listen_address(address, static_cast<std::uint16_t>(settings.port));
  if (!where) throw std::runtime_error("HTTP/3 port " + settings.port_text + ": no address");
  local = *where;
  socket = FileDescriptor(::socket(local.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) {
    throw std::system_error(errno, std::generic_category(),
                            "HTTP/3 port " + settings.port_text + ": socket");
  }
  const int on = 1;
  // A reloaded copy binds the port while this process still drains its TCP
  // connections. The kernel shares the clients of a port bound twice
  // between both sockets, so this side ends as soon as the stop begins
  // (see run): the copy then gets every datagram, and a client of ours
  // that it does not know gets a stateless reset and connects afresh.
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (::bind(socket.get(), local.get(), local.length) != 0) {
    throw std::system_error(
        errno, std::generic_category(),
        "HTTP/3 port " + settings.port_text + ": cannot bind UDP " + address_text(local));
  }
  random_bytes(token_secret.data(), token_secret.size());
  random_bytes(reset_secret.data(), reset_secret.size());
}

// Tries at most twice, the second time only after a signal. Other errors are dropped without a
// report, so callers must not take a return for delivery.
void Http3Endpoint::Impl::send(const std::uint8_t* data, std::size_t size, const sockaddr* remote,
                               socklen_t remote_length) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ssize_t n = ::sendto(socket.get(), data, size, 0, remote, remote_length);
    if (n >= 0 || errno != EINTR) return;
  }
  // A datagram the kernel refuses (its buffer full) is lost as on the
  // network: QUIC sends it again.
}

// Answers a version we do not speak with the one we do. The client's ids change places, its source
// id becoming the destination, which lets it recognise the answer as meant for its packet.
void Http3Endpoint::Impl::send_version_negotiation(const ngtcp2_version_cid& vc,
                                                   const SocketAddress& remote) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buffer;
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  random_bytes(&unused, 1);
  const ngtcp2_ssize written = ngtcp2_pkt_write_version_negotiation(
      buffer.data(), buffer.size(), unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (written > 0) send(buffer.data(), static_cast<std::size_t>(written), remote);
}

// Asks the client to come back with a token, keeping nothing about it here. The token binds the
// client's address, the new id, the original id and the time, so on_datagram can check all of them
// when the client returns.
void Http3Endpoint::Impl::send_retry(const ngtcp2_pkt_hd& hd, const SocketAddress& remote) {
  ngtcp2_cid scid;
  scid.datalen = cid_length;
  random_bytes(scid.data, scid.datalen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const ngtcp2_ssize token_length = ngtcp2_crypto_generate_retry_token(
      token.data(), token_secret.data(), token_secret.size(), hd.version, remote.get(),
      remote.length, &scid, &hd.dcid, timestamp());
  if (token_length < 0) return;
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buffer;
  const ngtcp2_ssize written =
      ngtcp2_crypto_write_retry(buffer.data(), buffer.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                token.data(), static_cast<std::size_t>(token_length));
  if (written > 0) send(buffer.data(), static_cast<std::size_t>(written), remote);
}

// Refuses a client without creating a connection. The keys of an Initial packet follow from the
// version and the client's destination id, both in hd.
void Http3Endpoint::Impl::send_initial_close(const ngtcp2_pkt_hd& hd, std::uint64_t error,
                                             const SocketAddress& remote) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buffer;
  const ngtcp2_ssize written = ngtcp2_crypto_write_connection_close(
      buffer.data(), buffer.size(), hd.version, &hd.scid, &hd.dcid, error, nullptr, 0);
  if (written > 0) send(buffer.data(), static_cast<std::size_t>(written), remote);
}

// Tells a client that its connection is gone. Only the id from its packet is needed, because the
// token is derived from it and reset_secret.
void Http3Endpoint::Impl::send_stateless_reset(const std::uint8_t* dcid, std::size_t dcid_length,
                                               std::size_t size, const SocketAddress& remote) {
  // Smaller than what came, so that two endpoints never reset each other
  // for ever; too small a packet cannot be answered so.
  constexpr std::size_t least =
      NGTCP2_MIN_STATELESS_RESET_RANDLEN + 1 + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (size <= least + 1 || dcid_length == 0 || dcid_length > NGTCP2_MAX_CIDLEN) return;
  const auto now = std::chrono::steady_clock::now();
  // The budget is refilled in full once a second or more has passed since the last refill; what
  // was left over is not added.
  if (now - resets_refilled >= std::chrono::seconds(1)) {
    resets_refilled = now;
    resets_left = h3_stateless_resets_per_second;
  }
  if (resets_left == 0) return;
  --resets_left;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcid_length);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret.data(),
                                                   reset_secret.size(), &cid) != 0) {
    return;
  }
  // A packet of 1200 bytes gets 64: 48 random bytes and the 16 of the token. One of 40 bytes gets
  // 39, of which 23 are random. The size check above keeps the subtraction below from wrapping.
  const std::size_t length = std::min<std::size_t>(size - 1, 64);
  std::array<std::uint8_t, 64> random{};
  const std::size_t random_length = length - NGTCP2_STATELESS_RESET_TOKENLEN;
  random_bytes(random.data(), random_length);
  std::array<std::uint8_t, 64> buffer;
  const ngtcp2_ssize written = ngtcp2_pkt_write_stateless_reset(buffer.data(), length, token.data(),
                                                                random.data(), random_length);
  if (written > 0) send(buffer.data(), static_cast<std::size_t>(written), remote);
}

// The connection enters the map before start runs. If start fails, it is marked ended and left for
// remove_finished, the one place that deletes connections.
void Http3Endpoint::Impl::add_connection(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& original_dcid,
                                         const std::uint8_t* data, std::size_t size,
                                         const SocketAddress& remote) {
  auto connection = std::make_unique<QuicConnection>(*this, remote);
  QuicConnection* raw = connection.get();
  log_debug([&] { return "HTTP/3 connection from " + raw->client; });
  connections.emplace(raw, std::move(connection));
  if (!raw->start(hd, original_dcid)) {
    raw->ended = true;
    return;
  }
  // The datagram that opened the connection carries the client's first handshake message, so it is
  // processed at once.
  raw->read(data, size, remote);
}

// Sorts a datagram in steps that cost more the further it gets: version, known id, stateless
// reset, Initial packet, free place, Retry token. State is created at the last step alone, and
// what fits no step is dropped without an answer.
void Http3Endpoint::Impl::on_datagram(const std::uint8_t* data, std::size_t size,
                                      const SocketAddress& remote) {
  ngtcp2_version_cid vc;
  // cid_length is used for short headers, which carry the id without its length; long headers
  // state their own.
  const int decoded = ngtcp2_pkt_decode_version_cid(&vc, data, size, cid_length);
  if (decoded == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only a datagram as large as a client's first must be is answered,
    // so that the answer is never larger than what came.
    if (size >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) send_version_negotiation(vc, remote);
    return;
  }
  if (decoded != 0) return;
  const auto known = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (known != by_cid.end()) {
    known->second->read(data, size, remote);
    return;
  }
  // A short header: a connection we do not know (or no longer).
  if ((data[0] & 0x80) == 0) {
    send_stateless_reset(vc.dcid, vc.dcidlen, size, remote);
    return;
  }
  ngtcp2_pkt_hd hd;
  const int accepted = ngtcp2_accept(&hd, data, size);
  if (accepted != 0 && accepted != NGTCP2_ERR_RETRY) return;
  // Just an Initial packet can open a connection; other long header packets for an unknown id are
  // ignored.
  if (hd.type != NGTCP2_PKT_INITIAL) return;
  // Connections that have ended but are not yet removed count here too. Checking before the Retry
  // spares the client a round trip that would end in a refusal.
  if (connections.size() >= h3_max_connections) {
    send_initial_close(hd, NGTCP2_CONNECTION_REFUSED, remote);
    return;
  }
  // No state for an address not proven yet: a Retry first, always.
  if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    send_retry(hd, remote);
    return;
  }
  ngtcp2_cid original_dcid;
  // Fails if the address, the version or the id differs from what the token was made for, or if it
  // is too old. On success original_dcid holds the id of the client's first packet, which start
  // has to announce.
  if (ngtcp2_crypto_verify_retry_token(&original_dcid, hd.token.base, hd.token.len,
                                       token_secret.data(), token_secret.size(), hd.version,
                                       remote.get(), remote.length, &hd.dcid,
                                       nanoseconds(h3_retry_token_lifetime), timestamp()) != 0) {
    send_initial_close(hd, NGTCP2_INVALID_TOKEN, remote);
    return;
  }
  add_connection(hd, original_dcid, data, size, remote);
}

// Takes up to h3_reads_per_turn datagrams and then returns even if more wait, so timers run under
// steady traffic. The rest stays in the socket and makes the next poll return at once.
void Http3Endpoint::Impl::read_datagrams() {
  // UDP states its length in 16 bits, so a datagram of up to 65,535 bytes fits and is not cut.
  std::array<std::uint8_t, max_datagram> buffer;
  for (std::size_t reads = 0; reads < h3_reads_per_turn; ++reads) {
    SocketAddress remote;
    // recvfrom overwrites the length with the size of the sender's address, so it is set anew for
    // each call.
    remote.length = sizeof remote.storage;
    const ssize_t n = ::recvfrom(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&remote.storage), &remote.length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // An empty datagram, which for UDP is not the end of input.
    if (n == 0) continue;
    on_datagram(buffer.data(), static_cast<std::size_t>(n), remote);
  }
}

// The earliest timer of the connections still running, or UINT64_MAX if there is none. It looks at
// each of them, so its cost grows with their number.
ngtcp2_tstamp Http3Endpoint::Impl::next_expiry() const {
  ngtcp2_tstamp next = UINT64_MAX;
  for (const auto& [raw, connection] : connections) {
    if (!connection->ended) next = std::min(next, ngtcp2_conn_get_expiry(connection->conn.get()));
  }
  return next;
}

// on_timer may end a connection but does not erase it, so the walk over the map goes on
// undisturbed.
void Http3Endpoint::Impl::handle_timers() {
  const ngtcp2_tstamp now = timestamp();
  for (auto& [raw, connection] : connections) {
    if (connection->ended) continue;
    if (ngtcp2_conn_get_expiry(connection->conn.get()) <= now) connection->on_timer();
  }
}

// Destroys connections marked ended. It runs after the datagrams and timers of a turn, when no
// callback or reference into a connection is active any more.
void Http3Endpoint::Impl::remove_finished() {
  for (auto it = connections.begin(); it != connections.end();) {
    QuicConnection& connection = *it->second;
    if (!connection.ended) {
      ++it;
      continue;
    }
    // The id table must let go first, or the next datagram under one of these ids would reach a
    // deleted connection.
    for (const std::string& key : connection.cids) {
      const auto found = by_cid.find(key);
      if (found != by_cid.end() && found->second == &connection) by_cid.erase(found);
    }
    // A client that has all it asked for often leaves before it has
    // acknowledged the last bytes, so its streams never close: their answers
    // are logged as far as they were handed out.
    for (auto& [id, stream] : connection.streams) {
      if (stream->answered) connection.log_answer(*stream);
    }
    it = connections.erase(it);
  }
}

// The loop of the endpoint. Reading comes before the timers, so an acknowledgement already
// received can still prevent a retransmission. It returns once a stop is requested or stopping, if
// given, says so.
void Http3Endpoint::Impl::run(std::stop_token stop, const std::function<bool()>& stopping) {
  while (!stop.stop_requested() && !(stopping && stopping())) {
    const ngtcp2_tstamp next = next_expiry();
    const ngtcp2_tstamp now = timestamp();
    // The longest sleep, which also bounds how long a stop request can go unnoticed while nothing
    // arrives.
    auto wait = std::chrono::milliseconds(h3_stop_check);
    if (next != UINT64_MAX) {
      const auto until =
          std::chrono::milliseconds(next > now ? (next - now + 999999) / 1000000 : 0);
      wait = std::min(wait, until);
    }
    pollfd entry{socket.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
    if (ready > 0 && (entry.revents & POLLIN) != 0) read_datagrams();
    handle_timers();
    remove_finished();
  }
  // Every connection still open is told it ends.
  for (auto& [raw, connection] : connections) {
    if (connection->ended) continue;
    // Overwrites whatever error was noted earlier, so the client sees an orderly end.
    ngtcp2_connection_close_error_set_application_error(&connection->close_error,
                                                        NGHTTP3_H3_NO_ERROR, nullptr, 0);
    connection->close();
  }
  // Nothing is read after the loop, so this is where the answers still open get their log lines.
  remove_finished();
}

Http3Endpoint::Http3Endpoint(Http3PortSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

// Defined here because deleting the unique_ptr's object needs Impl to be a complete type.
Http3Endpoint::~Http3Endpoint() = default;

void Http3Endpoint::run(std::stop_token stop, const std::function<bool()>& stopping) {
  impl_->run(std::move(stop), stopping);
}

// Includes connections that have ended and wait for remove_finished.
std::size_t Http3Endpoint::connections() const {
  return impl_->connections.size();
}

}  // namespace tolvar
