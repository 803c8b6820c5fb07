// Websocket clients of the benchmarks, on the libwebsockets client API: a set of connections to
// one loopback port and sub-protocol, all served by one thread of their own. Each connection
// sends a first message when it opens, then answers every whole message it receives with the
// answer message (the pacing of a live data client); every received message goes to a handler
// on the service thread first, with the monotonic time it was complete.
//
// Also the reader of the live data replies: a JSON array of items, each an array whose first
// element is a string; the reader hands over the first element and the raw text of the second
// one, and skips the rest of the item. It reads only what it was given and stops at the first
// thing it does not understand.
#pragma once

#include <libwebsockets.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/xq_time.h"

namespace tm_bench {

// The processor time the calling thread has used, in ns.
inline int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// ---- The reply reader -------------------------------------------------------------------------

// One item of a reply: the raw text between the quotes of its first element (escapes as
// written) and the raw text of its second element (a number as written, a string with its
// quotes; null when the item has one element). Both point into the reply.
struct ws_reply_item {
  const char* first = nullptr;
  size_t first_len = 0;
  const char* second = nullptr;
  size_t second_len = 0;
  bool first_is(const char* text, size_t len) const {
    return first_len == len && std::memcmp(first, text, len) == 0;
  }
};

class ws_reply_reader {
public:
  // Calls fn(item) for every item of the array text[0..len); false when the text is not such an
  // array (the items before the fault were handed over).
  template <class F>
  static bool read(const char* text, size_t len, F fn) {
    const char* p = text;
    const char* end = text + len;
    skip_ws(p, end);
    if (p == end || *p != '[') return false;
    ++p;
    skip_ws(p, end);
    if (p != end && *p == ']') return true;
    ws_reply_item item;
    for (;;) {
      skip_ws(p, end);
      if (p == end || *p != '[') return false;
      ++p;
      skip_ws(p, end);
      item.second = nullptr;
      item.second_len = 0;
      if (p == end || *p != '"') return false;
      item.first = p + 1;
      if (!skip_string(p, end)) return false;
      item.first_len = static_cast<size_t>(p - 1 - item.first);
      skip_ws(p, end);
      if (p != end && *p == ',') {
        ++p;
        skip_ws(p, end);
        const char* from = p;
        if (!skip_value(p, end)) return false;
        item.second = from;
        item.second_len = static_cast<size_t>(p - from);
        skip_ws(p, end);
        while (p != end && *p == ',') {
          ++p;
          skip_ws(p, end);
          if (!skip_value(p, end)) return false;
          skip_ws(p, end);
        }
      }
      if (p == end || *p != ']') return false;
      ++p;
      fn(item);
      skip_ws(p, end);
      if (p == end) return false;
      if (*p == ']') return true;
      if (*p != ',') return false;
      ++p;
    }
  }

private:
  static void skip_ws(const char*& p, const char* end) {
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) ++p;
  }
  // Past a string that starts at p (its quote); false when it does not end.
  static bool skip_string(const char*& p, const char* end) {
    if (p == end || *p != '"') return false;
    ++p;
    while (p != end && *p != '"') {
      if (*p == '\\' && ++p == end) return false;
      ++p;
    }
    if (p == end) return false;
    ++p;
    return true;
  }
  // Any JSON value: a string, an object or array (brackets counted outside strings), or a bare
  // token (number, true, false, null).
  static bool skip_value(const char*& p, const char* end) {
    if (p == end) return false;
    if (*p == '"') return skip_string(p, end);
    if (*p == '[' || *p == '{') {
      int depth = 0;
      while (p != end) {
        const char c = *p;
        if (c == '"') {
          if (!skip_string(p, end)) return false;
          continue;
        }
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') {
          if (--depth == 0) {
            ++p;
            return true;
          }
        }
        ++p;
      }
      return false;
    }
    const char* from = p;
    while (p != end && *p != ',' && *p != ']' && *p != '}' && *p != ' ' && *p != '\r' &&
           *p != '\n' && *p != '\t')
      ++p;
    return p != from;
  }
};

// ---- The clients ------------------------------------------------------------------------------

class ws_client_set {
public:
  // Called on the service thread with the connection's number, the whole message and the
  // monotonic time (ns) it was complete.
  using handler = std::function<void(int connection, const std::string& message, int64_t at_ns)>;

  ws_client_set(int port, std::string protocol, int connections, std::string first_message,
                std::string answer, handler on_message)
      : port_(port),
        protocol_(std::move(protocol)),
        first_(std::move(first_message)),
        answer_(std::move(answer)),
        on_message_(std::move(on_message)),
        conns_(static_cast<size_t>(connections)) {
    for (size_t i = 0; i < conns_.size(); ++i) {
      conns_[i].owner = this;
      conns_[i].number = static_cast<int>(i);
    }
  }
  ~ws_client_set() { stop(); }
  ws_client_set(const ws_client_set&) = delete;
  ws_client_set& operator=(const ws_client_set&) = delete;

  void start() { thread_ = std::thread([this] { run(); }); }
  // Closes every connection and ends the service thread.
  void stop() {
    stop_ = true;
    {
      lws_context* c = context_.load();
      if (c != nullptr) lws_cancel_service(c);
    }
    if (thread_.joinable()) thread_.join();
  }

  // Waits up to ms until every connection is open; false when one failed or the time ran out.
  bool wait_open(int ms) {
    const int64_t until = xqKIT::xq_tick() + int64_t{ms} * 1000000;
    while (xqKIT::xq_tick() < until) {
      if (failed.load() != 0) return false;
      if (opened.load() == static_cast<int>(conns_.size())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::atomic<int> opened{0};
  std::atomic<int> failed{0};   // connections refused, broken or closed by the server
  std::atomic<int64_t> messages{0};
  std::atomic<int64_t> bytes{0};
  // The processor time of the service thread (ns), read by that thread while it serves.
  std::atomic<int64_t> cpu_ns{0};

private:
  struct connection {
    ws_client_set* owner = nullptr;
    int number = 0;
    lws* wsi = nullptr;
    bool first_sent = false;
    int answers_due = 0;  // answers still to send
    bool closed = false;
    std::string gathered;
  };

  static int callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    connection* c = static_cast<connection*>(user);
    switch (reason) {
      case LWS_CALLBACK_CLIENT_ESTABLISHED:
        if (c == nullptr) return -1;
        ++c->owner->opened;
        lws_callback_on_writable(wsi);
        return 0;
      case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
        if (c != nullptr && !c->closed) {
          c->closed = true;
          ++c->owner->failed;
        }
        return 0;
      case LWS_CALLBACK_CLIENT_CLOSED:
        if (c != nullptr && !c->closed) {
          c->closed = true;
          if (!c->owner->stop_) ++c->owner->failed;
        }
        return 0;
      case LWS_CALLBACK_CLIENT_RECEIVE: {
        if (c == nullptr) return -1;
        c->gathered.append(static_cast<const char*>(in), len);
        if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return 0;
        ws_client_set& o = *c->owner;
        ++o.messages;
        o.bytes += static_cast<int64_t>(c->gathered.size());
        if (o.on_message_) o.on_message_(c->number, c->gathered, xqKIT::xq_tick());
        c->gathered.clear();
        ++c->answers_due;
        lws_callback_on_writable(wsi);
        return 0;
      }
      case LWS_CALLBACK_CLIENT_WRITEABLE: {
        if (c == nullptr) return -1;
        ws_client_set& o = *c->owner;
        if (o.stop_) return -1;
        const std::string* text = nullptr;
        if (!c->first_sent) {
          c->first_sent = true;
          text = &o.first_;
        } else if (c->answers_due > 0) {
          --c->answers_due;
          text = &o.answer_;
        }
        if (text == nullptr) return 0;
        // The library masks a client's payload in place: every write gets a fresh copy.
        std::vector<unsigned char>& area = o.send_area_;
        area.resize(LWS_PRE + text->size());
        std::memcpy(area.data() + LWS_PRE, text->data(), text->size());
        if (lws_write(wsi, area.data() + LWS_PRE, text->size(), LWS_WRITE_TEXT) <
            static_cast<int>(text->size()))
          return -1;
        if (c->answers_due > 0) lws_callback_on_writable(wsi);
        return 0;
      }
      default:
        return 0;
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "ws_clients");
    lws_protocols protocols[2];
    std::memset(protocols, 0, sizeof protocols);
    protocols[0].name = protocol_.c_str();
    protocols[0].callback = &ws_client_set::callback;
    protocols[0].rx_buffer_size = 65536;
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols;
    info.gid = -1;
    info.uid = -1;
    info.user = this;
    lws_context* context = lws_create_context(&info);
    if (context == nullptr) {
      failed += static_cast<int>(conns_.size());
      return;
    }
    context_ = context;
    for (connection& c : conns_) {
      lws_client_connect_info ci;
      std::memset(&ci, 0, sizeof ci);
      ci.context = context;
      ci.address = "127.0.0.1";
      ci.port = port_;
      ci.path = "/";
      ci.host = "127.0.0.1";
      ci.origin = "127.0.0.1";
      ci.protocol = protocol_.c_str();
      ci.local_protocol_name = protocol_.c_str();
      ci.ietf_version_or_minus_one = -1;
      ci.userdata = &c;
      ci.pwsi = &c.wsi;
      if (lws_client_connect_via_info(&ci) == nullptr) {
        c.closed = true;
        ++failed;
      }
    }
    while (!stop_) {
      lws_service(context, 0);
      cpu_ns = thread_cpu_ns();
    }
    context_ = nullptr;
    lws_context_destroy(context);
  }

  const int port_;
  const std::string protocol_;
  const std::string first_;
  const std::string answer_;
  const handler on_message_;
  std::vector<connection> conns_;
  std::vector<unsigned char> send_area_;
  std::atomic<bool> stop_{false};
  std::atomic<lws_context*> context_{nullptr};
  std::thread thread_;
};

}  // namespace tm_bench
