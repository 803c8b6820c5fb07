// The raw-data bus of the signal buffer and the web interface's raw subscriptions from
// "clients.json".
#include <algorithm>
#include <cerrno>
#include <memory>

#include "signals/tm_queue.h"
#include "foundation/xq_exception.h"
#include "foundation/xq_file.h"
#include "foundation/xq_json.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_log.h"

using namespace xqKIT;

namespace {

// A queue holding this many blocks after an append loses its oldest: 9 unread blocks stay.
constexpr size_t raw_queue_limit = 10;

}  // namespace

// One pop is enough, since each call adds a single block and so the queue never passes the limit.
// Callers hold raw_lock_.
void tm_queue::raw_queue_append(t_raw_sub& q, const tm_raw_item& item) {
  q.queue.push_back(item);
  if (q.queue.size() >= raw_queue_limit) q.queue.pop_front();
}

namespace {

// A browser connection's list keeps no more than a subscriber queue: its oldest blocks go.
void raw_client_trim(tm_raw_list& list) {
  while (list.size() >= raw_queue_limit) list.pop_front();
}

}  // namespace

// A channel that is already registered returns 0 and keeps its subscribers and its retention as
// they are.
int tm_queue::add_raw_publisher(const std::string& channel, int retain) {
  tm_lock_guard g(raw_lock_, tm_lock::raw_data);
  if (raw_channels_.count(channel) != 0) return 0;
  raw_channels_.emplace(channel, std::vector<t_raw_sub*>());
  if (retain == 0) return 1;
  // The entry counts even while its set is empty: put_raw tests only for the key when it decides
  // whether to keep a channel's last block.
  raw_retaining_[channel].clear();
  return retain;
}

// The publisher must have registered the channel first; otherwise nothing is recorded, a warning
// is logged and the result is 0.
int tm_queue::add_raw_subscriber(const std::string& channel, const void* sub, int retain) {
  tm_lock_guard g(raw_lock_, tm_lock::raw_data);
  const auto ch = raw_channels_.find(channel);
  if (ch == raw_channels_.end()) {
    if (log_ != nullptr) {
      log_->war(xq_svr_locmes().format("queRDemptyPUB", "raw data '%rawid%' has no publishers",
                                       "%rawid%", channel.c_str(), nullptr));
    }
    return 0;
  }
  // One queue serves all channels of a subscriber, so its blocks stay in order of arrival across
  // channels. raw_subs_ holds the owning pointer, the channel lists only borrow it.
  auto q = raw_subs_.find(sub);
  if (q == raw_subs_.end()) q = raw_subs_.emplace(sub, new t_raw_sub()).first;
  ch->second.push_back(q->second);
  raw_subscriptions_[sub].push_back(channel);
  if (retain == 0) return 1;
  // This also switches retention on for a channel whose publisher did not ask for it, but only
  // blocks put from now on are kept.
  raw_retaining_[channel].insert(sub);
  const auto last = raw_last_.find(channel);
  if (last != raw_last_.end()) raw_queue_append(*q->second, tm_raw_item(channel, last->second));
  return retain;
}

// A block for an unregistered channel is dropped. The data is copied by length, so it may contain
// zero bytes and the caller keeps its buffer.
void tm_queue::put_raw(const std::string& channel, const char* data, size_t n) {
  tm_lock_guard g(raw_lock_, tm_lock::raw_data);
  const auto ch = raw_channels_.find(channel);
  if (ch == raw_channels_.end()) return;
  const tm_raw_item item(channel, std::string(data, n));
  for (t_raw_sub* q : ch->second) raw_queue_append(*q, item);
  if (raw_retaining_.count(channel) != 0) raw_last_[channel] = item.second;
}

// Splicing moves the blocks behind whatever out already holds and leaves the queue empty, so a
// block is handed over once.
int tm_queue::take_raw_inputs(const void* sub, tm_raw_list& out) {
  tm_lock_guard g(raw_lock_, tm_lock::raw_data);
  const auto q = raw_subs_.find(sub);
  if (q == raw_subs_.end() || q->second->queue.empty()) return 0;
  out.splice(out.end(), q->second->queue);
  return 1;
}

// The queue's pointer has to leave every channel list before the delete, or the next put_raw would
// append to freed memory. The channel's raw_retaining_ entry stays even when its set becomes
// empty, so the last block is still kept.
bool tm_queue::remove_raw_subscriber(const void* sub) {
  tm_lock_guard g(raw_lock_, tm_lock::raw_data);
  const auto q = raw_subs_.find(sub);
  if (q == raw_subs_.end()) return false;
  t_raw_sub* queue = q->second;
  const auto subs = raw_subscriptions_.find(sub);
  if (subs != raw_subscriptions_.end()) {
    for (const std::string& channel : subs->second) {
      const auto ch = raw_channels_.find(channel);
      if (ch != raw_channels_.end()) {
        auto& list = ch->second;
        list.erase(std::remove(list.begin(), list.end(), queue), list.end());
      }
      const auto ret = raw_retaining_.find(channel);
      if (ret != raw_retaining_.end()) ret->second.erase(sub);
    }
    raw_subscriptions_.erase(subs);
  }
  delete queue;
  raw_subs_.erase(q);
  return true;
}

// All browser connections share one subscriber, the buffer itself; each connection has its own
// queue. The raw-data lock and the raw-client lock are taken one after the other, never
// together: a new connection's retained blocks are read after its queue was made.
int tm_queue::take_raw_client_data(const void* client, tm_raw_list& out) {
  tm_raw_list moved;
  {
    tm_lock_guard g(raw_lock_, tm_lock::raw_data);
    const auto q = raw_subs_.find(web_raw_key());
    // Without a web subscriber the connection is not entered in raw_clients_ either, so it still
    // counts as new on a later call.
    if (q == raw_subs_.end()) return 0;
    moved.splice(moved.end(), q->second->queue);
  }
  bool fresh = false;
  {
    tm_lock_guard g(raw_client_lock_, tm_lock::raw_client);
    // Whichever connection asks first drains the shared queue for all, so the blocks are copied to
    // every list. If A's call moves 3 blocks, B finds the same 3 at its next call. A list of 7
    // that gets 5 more reaches 12 and is trimmed to the newest 9.
    for (auto& kv : raw_clients_) {
      kv.second.insert(kv.second.end(), moved.begin(), moved.end());
      raw_client_trim(kv.second);
    }
    const auto c = raw_clients_.find(client);
    if (c == raw_clients_.end()) {
      // The new list is added after the distribution and starts empty: this connection gets each
      // channel's last block below instead of the blocks just moved. Its first call returns 1 even
      // when nothing was retained.
      raw_clients_.emplace(client, tm_raw_list());
      fresh = true;
    } else {
      if (c->second.empty()) return 0;
      out.splice(out.end(), c->second);
      return 1;
    }
  }
  if (fresh) {
    tm_lock_guard g(raw_lock_, tm_lock::raw_data);
    const auto subs = raw_subscriptions_.find(web_raw_key());
    if (subs != raw_subscriptions_.end()) {
      for (const std::string& channel : subs->second) {
        const auto last = raw_last_.find(channel);
        if (last != raw_last_.end()) out.emplace_back(channel, last->second);
      }
    }
  }
  return 1;
}

// The pointer serves only as a key. A later take_raw_client_data with the same pointer starts over
// as a new connection.
void tm_queue::remove_raw_client(const void* client) {
  tm_lock_guard g(raw_client_lock_, tm_lock::raw_client);
  raw_clients_.erase(client);
}

void tm_queue::clear_raw_queues() {
  {
    tm_lock_guard g(raw_lock_, tm_lock::raw_data);
    // The borrowed pointers go before clear_owned frees the queues. Channels and their last blocks
    // remain, so a later retaining subscriber still receives the last block.
    for (auto& kv : raw_channels_) kv.second.clear();
    raw_subs_.clear_owned();
    raw_subscriptions_.clear();
  }
  tm_lock_guard g(raw_client_lock_, tm_lock::raw_client);
  raw_clients_.clear();
}

void tm_queue::check_raw_subscribers() {
  tm_lock_guard g(raw_lock_, tm_lock::raw_data);
  if (log_ == nullptr) return;
  for (const auto& kv : raw_channels_) {
    if (!kv.second.empty()) continue;
    log_->war(xq_svr_locmes().format("queRDemptySUB", "raw data '%rawid%' has no subscribers",
                                     "%rawid%", kv.first.c_str(), nullptr));
  }
}

// ---- "clients.json" ---------------------------------------------------------------------------

void clients_json_reader_init(tm_clients_reader& ctx, tm_queue* buff, const std::string& source) {
  // Only the address of source is stored, so the string must outlive the reader context.
  ctx.buff = buff;
  ctx.source = &source;
  tm_reset_owned(ctx.reader, new xq_json_read("", 100, 1024));
  ctx.name.clear();
}

int tm_queue::load_clients_file(const std::string& path) {
  if (!xq_file_exists(path)) return 0;
  std::string text;
  const int size = xq_file_size(path);
  // A file of size 0 is not a read error; it falls through to the warning about an empty file.
  if (size < 0 || (size > 0 && xq_file_read_str(path, text) <= 0)) {
    if (log_ != nullptr) log_->err("read " + path + xq_errno_text());
    return 0;
  }
  if (text.empty()) {
    if (log_ != nullptr) log_->war("empty " + path);
    return 0;
  }
  // Dropping the shared subscriber makes a reload replace the old subscriptions instead of adding
  // to them. It happens only once the text is in hand, so a missing, unreadable or empty file
  // leaves them alone. After a JSON error, the subscriptions made before the faulty place remain.
  remove_raw_subscriber(web_raw_key());
  tm_clients_reader ctx;
  clients_json_reader_init(ctx, this, path);
  ctx.reader->open(text.c_str());
  try {
    clients_walk_items(ctx);
  } catch (const xq_exception_json& e) {
    if (log_ != nullptr) {
      std::string msg = path + "\njson: ";
      json_error_position(*ctx.reader, msg);
      msg += e.message();
      log_->err(msg);
    }
    return 0;
  } catch (...) {
    if (log_ != nullptr) log_->err(path + "\nunknown error");
    return 0;
  }
  return 1;
}

// An array of items.
void tm_queue::clients_walk_items(tm_clients_reader& ctx) {
  xq_json_read& r = *ctx.reader;
  r.array_begin();
  while (r.has_next()) {
    if (r.next_kind() == xq_json_read::kind_object) {
      clients_walk_item(ctx);
    } else if (r.next_kind() == xq_json_read::kind_array) {
      clients_walk_items(ctx);
    } else {
      // Plain values are consumed without effect, so that the reader moves on to the next element.
      r.read_value();
    }
  }
  r.array_end();
}

// One item, member by member in order: "tp" decides what the item is, "L" "1" skips the rest,
// "pr" of a raw input names its channel, "__" holds child items.
void tm_queue::clients_walk_item(tm_clients_reader& ctx) {
  // The order of members in the file matters: a "pr" that comes before "tp" is skipped because
  // raw_input is still false, and an "L" after "pr" comes too late to prevent the subscription.
  xq_json_read& r = *ctx.reader;
  r.obj_begin();
  bool raw_input = false;
  bool skip_rest = false;
  while (r.has_next()) {
    r.next_param();
    // The remaining members are still read one by one, so that obj_end finds the end of this
    // object.
    if (skip_rest) {
      r.skip();
      continue;
    }
    if (r.param_is("tp")) {
      r.next_value();
      if (r.value_is("clientInRaw")) {
        raw_input = true;
      } else if (!r.value_is("clientsCfg") && !r.value_is("clientPars") &&
                 !r.value_is("inRawFolder")) {
        skip_rest = true;
      }
    } else if (r.param_is("L")) {
      r.next_value();
      if (r.value_is("1")) skip_rest = true;
    } else if (r.param_is("pr") && raw_input) {
      r.obj_begin();
      while (r.has_next()) {
        r.next_param();
        if (r.param_is("rawid")) {
          const std::string channel = r.next_value();
          // The channel must have its publisher by now, or the item yields only a warning. Passing
          // 1 for retain is what gives later browser connections a last block to start with.
          add_raw_subscriber(channel, web_raw_key(), 1);
        } else {
          r.skip();
        }
      }
      r.obj_end();
    } else if (r.param_is("__")) {
      // Each child starts with its own flags, so a skipped child does not affect its siblings,
      // while a skipped parent never reaches its later children.
      clients_walk_items(ctx);
    } else {
      r.skip();
    }
  }
  r.obj_end();
}
