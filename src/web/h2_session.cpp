/*
 * Runs the server side of one HTTP/2 connection on nghttp2 without touching a socket. `receive`
 * passes the peer's bytes through the relay into nghttp2, whose callbacks fill the H2Stream
 * records and queue them on `ready_` and `changed_`; the caller then drains these with
 * `take_ready` and `notify_changed`. `respond` queues an answer, whose body nghttp2 pulls through
 * `read_body` while `send` collects the frames to write. A fault in the input sets `fatal_`: no
 * more input is taken, but `send` still yields the GOAWAY. Nothing here locks, so calls on one
 * session must not overlap.
 */
#include "web/h2_session.h"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;

// Also the byte pattern `advertise_stream_limit` searches for, which tests for four 0xff bytes:
// change both together.
constexpr uint32_t kNoStreamLimit = 0xffffffffu;

// Puts `limit` in place of kNoStreamLimit in the SETTINGS frame at the start
// of `out` (the first frame a server session writes).
void advertise_stream_limit(std::string& out, uint32_t limit) {
  // A frame header is 9 bytes: length in 0 to 2, type in 3, flags in 4. An ACK carries no entries
  // to change.
  if (out.size() < 9 || static_cast<uint8_t>(out[3]) != NGHTTP2_SETTINGS || (out[4] & NGHTTP2_FLAG_ACK)) return;
  // The length is 24 bits, high byte first: 00 00 18 is 24, four entries of 6 bytes.
  const size_t length = (static_cast<uint8_t>(out[0]) << 16) | (static_cast<uint8_t>(out[1]) << 8) |
                        static_cast<uint8_t>(out[2]);
  // An entry is a 2-byte identifier and a 4-byte value. The loop stays within both the stated
  // length and the bytes at hand.
  for (size_t at = 9; at + 6 <= 9 + length && at + 6 <= out.size(); at += 6) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(out[at + i]); };
    if (byte(0) == 0 && byte(1) == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS && byte(2) == 0xff && byte(3) == 0xff &&
        byte(4) == 0xff && byte(5) == 0xff) {
      // High byte first: a limit of 100 becomes 00 00 00 64. The entry keeps its size, so the
      // frame length stays right.
      for (int i = 0; i < 4; ++i) out[at + 2 + i] = static_cast<char>((limit >> (24 - 8 * i)) & 0xff);
      return;
    }
  }
}

// HTTP/2 field names must be lowercase. The cast to unsigned char matters: `tolower` is undefined
// for negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Fields that describe an HTTP/1.1 connection and may not appear in an HTTP/2 response. The
// comparison is exact, so `name` must be lowercase already.
bool connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade" || name == "te";
}

}  // namespace

// nghttp2's callbacks, each a plain record of what arrived.
struct H2Callbacks {
  // `user` is the `this` given to nghttp2 in the constructor, so the session must stay at its
  // address.
  static H2Session& self(void* user) { return *static_cast<H2Session*>(user); }

  // Runs on the frame header, before the payload is taken in, so a block is refused as soon as its
  // announced size passes the cap. The sizes are as sent, still compressed: with a cap of 65536,
  // four frames of 16384 pass and one byte more fails.
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    H2Session& s = self(user);
    if (hd->type == NGHTTP2_HEADERS) {
      s.block_stream_ = hd->stream_id;
      s.block_bytes_ = hd->length;
      // Set on HEADERS only: a client that drips CONTINUATION frames does not push the start time
      // forward.
      s.block_started_ = Clock::now();
    } else if (hd->type == NGHTTP2_CONTINUATION) {
      s.block_bytes_ += hd->length;
    } else {
      return 0;
    }
    if (s.block_bytes_ > s.limits_.header_cap) {
      s.over_cap("header block");
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    H2Session& s = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    // Taken before any return below, so the strings of trailers or of a refused stream do not stay
    // behind in the relay.
    std::vector<H2LongField> longs = s.relay_.take(frame->hd.stream_id);
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      // Trailers: their long fields are only counted.
      if (H2Stream* st = s.find(frame->hd.stream_id)) {
        st->long_fields = std::move(longs);
        st->block_field = 0;
      }
      return 0;
    }
    // A stream counts until `on_stream_close` erases it. A refused one gets no H2Stream, so the
    // other callbacks find nothing and it never reaches `ready_`.
    if (s.streams_.size() >= s.limits_.max_streams) {
      // Over the advertised limit: this stream only is refused, the client may retry it.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto stream = std::make_shared<H2Stream>();
    stream->id = frame->hd.stream_id;
    stream->opened = Clock::now();
    stream->long_fields = std::move(longs);
    s.streams_[stream->id] = std::move(stream);
    return 0;
  }

  // Two kinds of failure leave here: the temporal one resets this stream alone, the plain one
  // makes `take_in` end the connection.
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    H2Session& s = self(user);
    H2Stream* st = s.find(frame->hd.stream_id);
    if (!st) return 0;
    // A placeholder of the relay: the field's own strings in its place.
    const size_t field = st->block_field++;
    for (const H2LongField& f : st->long_fields) {
      if (f.index != field) continue;
      if (f.name) {
        name = reinterpret_cast<const uint8_t*>(f.name->data());
        namelen = f.name->size();
        // nghttp2 has checked only the placeholder, so the real name, and below the real value,
        // must be checked here.
        if (!nghttp2_check_header_name(name, namelen)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      if (f.value) {
        value = reinterpret_cast<const uint8_t*>(f.value->data());
        valuelen = f.value->size();
        if (!nghttp2_check_header_value_rfc9113(value, valuelen)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
    }
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > s.limits_.header_cap) {
      s.over_cap("header list");
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    // Trailers are counted, not kept.
    if (st->headers_done) return 0;
    // nghttp2's buffers last only for this call, so what is kept is copied.
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") st->method = std::move(v);
    else if (n == ":path") st->path = std::move(v);
    else if (n == ":scheme") st->scheme = std::move(v);
    else if (n == ":authority") st->authority = std::move(v);
    else if (!n.empty() && n[0] != ':') st->headers.emplace_back(std::string(n), std::move(v));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& s = self(user);
    const bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        // nghttp2 reports HEADERS once its CONTINUATION frames are in too, so the block is over
        // here.
        if (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) s.block_stream_ = 0;
        auto it = s.streams_.find(frame->hd.stream_id);
        if (it == s.streams_.end()) return 0;
        H2Stream& st = *it->second;
        // Queued once per stream. From here on `on_header` only counts, which keeps trailers out
        // of the request.
        if (!st.headers_done && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          st.headers_done = true;
          s.ready_.push_back(it->second);
        }
        // Either a request without a body or trailers that end one; a waiting reader must learn of
        // both.
        if (end_stream) {
          st.body_done = true;
          s.changed(st);
        }
        return 0;
      }
      case NGHTTP2_DATA:
        // The end is noted here and not in `on_data_chunk`, which does not run for an empty DATA
        // frame.
        if (end_stream)
          if (H2Stream* st = s.find(frame->hd.stream_id)) {
            st->body_done = true;
            s.changed(*st);
          }
        return 0;
      default:
        return 0;
    }
  }

  // With automatic window updates off, every byte must be given back by hand at some point, or the
  // client's window shrinks for good.
  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                           void* user) {
    H2Session& s = self(user);
    H2Stream* st = s.find(id);
    if (!st) {
      // The stream is gone, but its bytes still used up the connection's window.
      nghttp2_session_consume_connection(session, len);
      return 0;
    }
    st->body_received += len;
    st->last_received = Clock::now();
    if (st->discard_body) {
      // Given back at once, so the client can go on sending until the budget is used up.
      nghttp2_session_consume(session, id, len);
      st->discarded += len;
      // Past the budget the rest is refused (RST_STREAM NO_ERROR: the answer stands).
      if (st->discarded > s.limits_.discard_budget && !st->refused_rest) {
        // Chunks already under way may still arrive; the flag keeps the reset from being submitted
        // again.
        st->refused_rest = true;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      }
      return 0;
    }
    // Not given back yet: `take_body` or `discard_body` does that, so the stream's window bounds
    // what piles up here.
    st->body.append(reinterpret_cast<const char*>(data), len);
    s.changed(*st);
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, int32_t id, uint32_t, void* user) {
    H2Session& s = self(user);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    std::shared_ptr<H2Stream> st = std::move(it->second);
    s.streams_.erase(it);
    // Nobody will read these bytes now. Without this the connection's window would stay smaller by
    // their number for all other streams.
    if (!st->body.empty()) nghttp2_session_consume_connection(session, st->body.size());
    st->body.clear();
    st->closed = true;
    s.changed(*st);
    // The connection task may still hold it; `changed_` does too.
    s.changed_.push_back(std::move(st));
    return 0;
  }

  // nghttp2 calls this from `send` when the windows leave room, for at most `length` bytes. It
  // sends the file if there is one, else `out_body`.
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    H2Stream& st = *static_cast<H2Stream*>(source->ptr);
    // An answer held back by the client's window gets no call and keeps its old time, which is how
    // the deadline task notices it.
    st.last_sent = Clock::now();
    if (st.file) {
      const uint64_t left = st.file->length - st.file_sent;
      // The minimum is taken in 64 bits before narrowing. A file of 40000 bytes read with a
      // `length` of 16384 goes out as 16384, 16384 and 7232.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, length));
      ssize_t n = 0;
      if (want > 0) {
        do {
          n = ::pread(*st.file->fd, buf, want, static_cast<off_t>(st.file->offset + st.file_sent));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
          // The file shrank or failed under us: the stream is reset.
          st.read_failed = true;
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
      }
      st.file_sent += static_cast<uint64_t>(n);
      // The end is flagged along with the last bytes, so no empty DATA frame has to follow.
      if (st.file_sent == st.file->length) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        st.out_done = true;
      }
      return n;
    }
    const size_t n = std::min(length, st.out_body.size() - st.out_pos);
    std::copy_n(st.out_body.data() + st.out_pos, n, buf);
    st.out_pos += n;
    if (st.out_pos == st.out_body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      st.out_done = true;
    }
    return static_cast<ssize_t>(n);
  }
};

namespace {

// Enough frames of 16384 bytes, the default largest payload, to carry a block of the cap's size,
// and at least 8: a cap of 65536 gives 5, raised to 8; 1 MiB gives 65.
size_t max_continuations(const H2Limits& limits) {
  return static_cast<size_t>(std::max<uint64_t>(8, limits.header_cap / 16384 + 1));
}

}  // namespace

// The relay is allowed one frame more than nghttp2's count of continuations, for the HEADERS frame
// itself. SETTINGS must be submitted here, before anything else, since `send` expects it first in
// the output.
H2Session::H2Session(const H2Limits& limits)
    : limits_(limits), relay_(limits.header_cap, max_continuations(limits) + 1) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &H2Callbacks::on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Callbacks::on_stream_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Body bytes count against the windows until a reader takes them.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_continuations(opt, max_continuations(limits));
  nghttp2_option_set_stream_reset_rate_limit(opt, limits.reset_burst, limits.resets_per_second);
  nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
  nghttp2_session_server_new2(&session_, cbs, this, opt);
  // nghttp2 copied the options and callbacks when it made the session, so both can go.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  // nghttp2 answers a stream past its own limit with a GOAWAY for the whole
  // connection; the limit is ours to keep (REFUSED_STREAM for that stream
  // alone), so nghttp2 is given none and the frame carries ours (`send`).
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kNoStreamLimit},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits.stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(std::min<uint64_t>(limits.header_cap, UINT32_MAX))},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, sizeof settings / sizeof settings[0]);
  // The SETTINGS value governs streams only; the connection's window is raised separately, and
  // never lowered.
  if (limits.connection_window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<int32_t>(limits.connection_window));
}

H2Session::~H2Session() { nghttp2_session_del(session_); }

// The pointer is borrowed: it holds until the stream closes, unless a shared_ptr is kept. Null for
// a refused or closed stream.
H2Stream* H2Session::find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// Only queues, because it runs inside nghttp2's callbacks; `notify_changed` calls out later. A
// stream may be queued more than once.
void H2Session::changed(H2Stream& s) {
  auto it = streams_.find(s.id);
  if (it != streams_.end()) changed_.push_back(it->second);
}

// Keeps the first reason, such as "header list over 65536 bytes". The calling callback must also
// return a failure, which makes `take_in` queue the GOAWAY.
void H2Session::over_cap(const char* what) {
  if (failure_.empty()) failure_ = std::string(what) + " over " + std::to_string(limits_.header_cap) + " bytes";
  fatal_ = true;
}

bool H2Session::receive(std::string_view bytes) {
  if (fatal_) return false;
  if (!relay_.feed(bytes, [this](std::string_view piece) { return take_in(piece); })) return false;
  // nghttp2 handles some faults itself: it queues a GOAWAY and returns no error. The result is
  // still true then, and the caller stops on `want_read`.
  if (!nghttp2_session_want_read(session_) && failure_.empty() && nghttp2_session_want_write(session_))
    failure_ = "the session was ended";
  return true;
}

bool H2Session::take_in(std::string_view bytes) {
  if (fatal_) return false;
  // No callback here pauses nghttp2, so a result that is not negative means the whole piece was
  // taken.
  const ssize_t n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (n < 0) {
    if (failure_.empty()) failure_ = nghttp2_strerror(static_cast<int>(n));
    fatal_ = true;
    // Flooding and oversized blocks are told apart from plain protocol faults.
    const bool calm = n == NGHTTP2_ERR_CALLBACK_FAILURE || n == NGHTTP2_ERR_FLOODED ||
                      n == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS || n == NGHTTP2_ERR_TOO_MANY_SETTINGS;
    // Only queues the GOAWAY; the caller must still run `send` to get it out.
    nghttp2_session_terminate_session(session_, calm ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  return true;
}

// Appends to `out`. `max` is checked before each piece, so the result can exceed it by one piece.
bool H2Session::send(std::string& out, size_t max) {
  const size_t start = out.size();
  while (out.size() < max) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      if (failure_.empty()) failure_ = nghttp2_strerror(static_cast<int>(n));
      fatal_ = true;
      return false;
    }
    if (n == 0) break;
    // Copied at once: `data` is valid only until the next call into nghttp2.
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  // The first output starts with the SETTINGS queued by the constructor. `out` may hold earlier
  // bytes, so the search begins at `start`.
  if (!settings_sent_ && out.size() > start) {
    settings_sent_ = true;
    std::string first = out.substr(start);
    advertise_stream_limit(first, limits_.max_streams);
    out.replace(start, std::string::npos, first);
  }
  return true;
}

// `want_write` leaves out `fatal_` on purpose of order: reading stops at once, while the queued
// GOAWAY can still be written.
bool H2Session::want_read() const { return !fatal_ && nghttp2_session_want_read(session_); }
bool H2Session::want_write() const { return nghttp2_session_want_write(session_); }

// Hands out each queued stream once. One may have closed within the same `receive`, so the caller
// checks `closed`.
std::vector<std::shared_ptr<H2Stream>> H2Session::take_ready() {
  std::vector<std::shared_ptr<H2Stream>> out;
  out.swap(ready_);
  return out;
}

void H2Session::notify_changed() {
  std::vector<std::shared_ptr<H2Stream>> list;
  // Swapped out first, so a stream queued by a callback waits for the next call, and the list
  // keeps closed streams alive meanwhile.
  list.swap(changed_);
  for (const auto& s : list)
    if (s->notify) s->notify();
}

std::string H2Session::take_body(H2Stream& s, size_t max) {
  const size_t n = std::min(max, s.body.size());
  std::string out = s.body.substr(0, n);
  s.body.erase(0, n);
  // Reopens the window; any update goes out with the next `send`. A closed stream is skipped
  // because `on_stream_close` already gave its bytes back.
  if (n > 0 && !s.closed) nghttp2_session_consume(session_, s.id, n);
  return out;
}

// Drops what is buffered and sends later chunks down the discard branch of `on_data_chunk`. Only
// those later chunks count against the budget.
void H2Session::discard_body(H2Stream& s) {
  s.discard_body = true;
  if (!s.body.empty() && !s.closed) nghttp2_session_consume(session_, s.id, s.body.size());
  s.body.clear();
}

// The body must already be in `file` or `out_body`. On false nothing was queued, and the stream is
// the caller's to reset.
bool H2Session::respond(const std::shared_ptr<H2Stream>& s, unsigned status, const std::vector<H2Field>& fields,
                        bool with_body) {
  if (s->closed || fatal_) return false;
  const std::string code = std::to_string(status);
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size() + 1);
  // nghttp2 only reads through these pointers, and without the no-copy flags it copies the
  // strings, so locals such as `code` may end with this call.
  auto nv = [](const std::string& n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string kStatus = ":status";
  // HTTP/2 wants pseudo-header fields before all others.
  nva.push_back(nv(kStatus, code));
  for (const H2Field& f : fields) nva.push_back(nv(f.name, f.value));
  s->responding = true;
  // Without a body the answer counts as done at once, so the deadline task does not wait for
  // `read_body`.
  s->out_done = !with_body;
  s->last_sent = Clock::now();
  nghttp2_data_provider provider{};
  // A raw pointer: `streams_` keeps the stream alive until nghttp2 closes it.
  provider.source.ptr = s.get();
  provider.read_callback = &H2Callbacks::read_body;
  // A null provider puts END_STREAM on the HEADERS frame.
  return nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), with_body ? &provider : nullptr) == 0;
}

// Only queued: the stream keeps its place in `streams_` until nghttp2 closes it.
void H2Session::reset(const H2Stream& s, uint32_t error_code) {
  if (!s.closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, error_code);
}

void H2Session::terminate(uint32_t error_code) { nghttp2_session_terminate_session(session_, error_code); }

std::vector<H2Field> h2_response_fields(const WebResponse& res, std::optional<uint64_t> content_length,
                                        const std::string& date) {
  std::vector<H2Field> out;
  out.reserve(8 + res.cookies.size());
  bool has_date = false;
  for (const auto& f : res.headers) {
    std::string name = lower(f.name_string());
    // A handler's own content-length is dropped too, so the one added below is the only one.
    if (connection_specific(name) || name == "content-length") continue;
    if (name == "date") has_date = true;
    out.push_back({std::move(name), std::string(f.value())});
  }
  // One field per cookie, as set-cookie values cannot be joined with commas.
  for (const std::string& c : res.cookies) out.push_back({"set-cookie", c});
  if (!has_date) out.push_back({"date", date});
  if (content_length) out.push_back({"content-length", std::to_string(*content_length)});
  return out;
}

}  // namespace qx
