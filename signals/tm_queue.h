// The signal buffer: the one object through which components, the calculation cycle, the
// archives and the web interface exchange values.
//
// tm_queue holds the queues and tables that components use; tm_buff adds the engine's own state.
// One buffer exists per loaded configuration (the application's, and a temporary one for a
// configuration test).
//
// Ownership: the buffer owns the components (add_component), the news lists, the raw-data
// queues, the built-in status classes, the limit signals and, once installed, the archives.
// Signals and state records are only named: configured signals are components, server signals
// are owned by the lists that made them. Lists handed in (put_values, put_updates) are spliced
// and left empty; lists handed out (take_news) belong to the caller.
//
// Threads and locks (tm_locks.h holds the table): component threads call the values-in, news
// and raw-data operations; the web server the limit, raw-client and setter operations; the
// calculation thread take_input, deliver_news and hand_processed. Each operation takes the lock
// it names, one at a time, except subscribe (news lock, then calculation lock) and
// set_limits_text (calculation lock, then limits lock). The news links, snapshot links,
// identifier map, state records, classes and script tables change only while the configuration
// is loaded and the engine is stopped; they are read without a lock afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "signals/tm_archive.h"
#include "signals/tm_component.h"
#include "signals/tm_expr_functions.h"
#include "signals/tm_locks.h"
#include "signals/tm_sig.h"
#include "signals/tm_sig_index.h"
#include "signals/tm_sig_links.h"
#include "foundation/xq_mutex.h"
#include "foundation/xq_ptr.h"
#include "foundation/xq_thread_registry.h"

namespace xqKIT {
class xq_log;
class xq_json_read;
}  // namespace xqKIT

// One raw-data block: channel identifier and data (any bytes).
using tm_raw_item = std::pair<std::string, std::string>;
using tm_raw_list = std::list<tm_raw_item>;

class tm_queue;

// The reading context of "clients.json".
struct tm_clients_reader {
  tm_queue* buff = nullptr;
  const std::string* source = nullptr;
  xqKIT::xq_ptr<xqKIT::xq_json_read> reader;
  std::string name;
};
// Fills the context: the buffer, the source text, a JSON reader (names 100, values 1024) over an
// empty text, an empty name.
void clients_json_reader_init(tm_clients_reader& ctx, tm_queue* buff, const std::string& source);

// The process-wide lock of every signal's limit table.
xqKIT::xq_mutex& tm_limits_lock();

class tm_queue {
public:
  // The user's acknowledgement entry.
  struct t_cvit {
    int32_t refs = 0;
    int32_t version = 0;                  // change counter
    xqKIT::xq_ptr<std::string> text;      // JSON text, built on first use
  };

  explicit tm_queue(xqKIT::xq_log* log);
  // Frees, in order: news lists, built-in classes, raw-data queues, archives (stopped first),
  // components last.
  virtual ~tm_queue();
  tm_queue(const tm_queue&) = delete;
  tm_queue& operator=(const tm_queue&) = delete;

  // The expression layout of a signal for the web command "exp"; false when there is none.
  virtual bool text_query(const std::string& text, std::string& out) = 0;

  xqKIT::xq_log* log() const { return log_; }

  // ---- Values in (any component thread) -------------------------------------------------------
  // Splices the list behind the input queue under the input lock; an empty list takes no lock.
  void put_values(tm_upd_list& list);
  // The same for the state input list under the state input lock.
  void put_dig_values(tm_dig_list& list);
  // put_values of the pack's value list, then put_dig_values of its state list.
  void put_updates(tm_upd_pack& pack);
  // Whether a command value may be executed. A signal without the command flag, or a command
  // signal without expressions: true. Otherwise, under the calculation lock, the expressions are
  // evaluated as if the requested record had been taken in; the answer is whether the last
  // result's value is not 0.0. The signal's records are judged on a copy: current and pending
  // records, and the pause tables its pause functions arm or cancel, are as before when the call
  // returns, whatever the answer and also when the evaluation throws. A signal with expression
  // texts but no parsers logs "<identifier>no parsers" and answers by its current value; a
  // failing evaluation is logged and answers false. The command still has to go through the
  // input queue.
  bool check_command(tm_sig* sig, const muDS& requested);

  // ---- News out ----------------------------------------------------------------------------
  // At load: the subscriber receives the signal's changes; unless the signal is a command
  // signal it also gets the signal's current record when it subscribes. Returns the command
  // flag.
  uint8_t add_output(tm_sig* sig, const void* sub);
  // At load: adds (signal, subscriber) to the news links unless that pair is there.
  void add_news_link(tm_sig* sig, const void* sub);
  // At load: adds the pair without a duplicate test; the number of news links afterwards.
  size_t link_sig(tm_sig* sig, const void* sub);
  // Under the news lock: creates the subscriber's empty news list; false when it exists.
  bool add_news_list(const void* sub);
  // Under the news lock: the first call creates the news list and fills it, under the
  // calculation lock, with the current record of every snapshot link of the subscriber in link
  // order. A second call does nothing.
  void subscribe(const void* sub);
  // Under the news lock: the pending news (the caller owns them), an empty list taking their
  // place; null when the subscriber has no list or nothing is pending.
  tm_news_ptr take_news(const void* sub);
  // Under the news lock: removes and frees the subscriber's news list. The lock is recursive, so
  // a caller that already holds it may call this too.
  void unsubscribe(const void* sub);
  // The news lock, for callers that walk and shorten their own news list in place.
  xqKIT::xq_mutex& news_mutex() { return news_lock_; }
  // The subscriber's pending list while the caller holds the news lock (taken with
  // tm_lock_guard(news_mutex(), tm_lock::news)); null when it has none. Valid until the lock is
  // released. Calling it without holding the lock is a fault (aborts in debug builds).
  tm_upd_list* news_list_locked(const void* sub);
  // Read by the calculation cycle without a lock (they change only at load).
  // Components may also insert pairs directly during their check pass.
  std::multimap<tm_sig*, const void*>& news_links() { return news_links_; }
  const std::multimap<const void*, tm_sig*>& snapshot_links() const { return snapshot_links_; }

  // ---- Hand-over of the calculation cycle (calculation thread) -------------------------------
  // Under the input lock: moves the whole input queue behind the work list.
  void take_input(tm_upd_list& work);
  // Under the state input lock: moves the state input list behind the list.
  void take_dig_input(tm_dig_list& out);
  // One copy of every processed item for every subscriber of its signal, in news-link order;
  // then, under the news lock, each subscriber's copies behind its news list (subscribers in
  // address order; one without a news list gets nothing). Takes no other lock.
  void deliver_news(const tm_upd_list& processed);
  // Under the processed lock: splices the pass's processed list behind the buffer's.
  void hand_processed(tm_upd_list& processed);
  // Under the processed lock: the whole processed list (the NEWS thread).
  void take_processed(tm_upd_list& out);

  // ---- Signals and components (load) ----------------------------------------------------
  // Registers a signal under its identifier (and in its group); false for a duplicate.
  bool add_signal(tm_sig* sig);
  // Room for that many more signals in the identifier table (a load knows about how many come).
  void reserve_signals(size_t more) { ids_.reserve(ids_.size() + more); }
  // The signal of that identifier, or null.
  tm_sig* find_sig(const std::string& ident) const;
  const tm_sig_index& signals() const { return ids_; }
  // The signals of a display group (0..4); empty for other numbers.
  const std::vector<tm_sig*>& group_signals(int group) const;
  // The buffer takes the component over; deleted, in the order added, when the buffer is.
  void add_component(i_buff_component* c) { components_.push_back(c); }
  size_t component_count() const { return components_.size(); }
  i_buff_component* component(size_t i) const { return components_[i]; }
  // During the checks: who writes a signal. Null when the signal allows several sources
  // (sig_flag_msrc) or when the caller is now its source; else the component already entered.
  i_buff_component* claim_source(tm_sig* sig, i_buff_component* component);
  // During the checks: the component that claimed the signal as its source, or null.
  i_buff_component* source_of(tm_sig* sig) const;
  // Emptied when the load finishes.
  void clear_sources() { sources_.clear(); }
  // The signal when it has a news link or another signal's expression uses it, else null.
  tm_sig* used_signal(tm_sig* sig) const;
  // The dependency tables of the signal checks: signal -> its operands, signal -> dependants.
  tm_sig_links& uses() { return uses_; }
  tm_sig_links& used_by() { return used_by_; }
  const tm_sig_links& uses() const { return uses_; }
  const tm_sig_links& used_by() const { return used_by_; }
  // Signals with a time-out, in registration order.
  std::vector<tm_sig*>& timeout_list() { return timeouts_; }
  // At the end of a load: the component list, the group lists and the time-out list give back
  // the room they grew beyond their size (they keep their entries for the configuration's life).
  void compact_tables();

  // ---- State records (load) ---------------------------------------------------------------
  // Registers a state record under its identifier, its published record taking its current
  // one. 1 when entered, 0 when the identifier was already there (the first stays). An
  // identifier over 100 characters throws xq_exception_ref_init "Max dig ID size 100:\r\n <id>.".
  int add_dig_item(tm_dig* dig);
  const std::map<std::string, tm_dig*>& digs() const { return digs_; }
  int32_t dig_count() const { return dig_count_; }

  // ---- Limits as text (web server) --------------------------------------------------------
  // For a signal with a limit table: one line per level, prefix + identifier + "=" + value
  // (with the signal's precision) + "\r\n". Nothing for any other identifier.
  void get_limits_text(const std::string& ident, std::string& out);
  // Sets limits from key=value lines (keys are limit-value identifiers such as "_AMv_" + S).
  // Every signal the text names must exist and have a limit table, else false and nothing is
  // queued. Each named limit whose value differs from its own signal's table is queued as an
  // update {limit-value signal, value, 0, now}; true.
  bool set_limits_text(const std::string& text);
  // The limit signals of the buffer (filled by the limit set-up).
  xqKIT::xq_ptr_set<std::vector<tm_auto_sig*>>& limit_value_sigs() { return limit_values_; }
  xqKIT::xq_ptr_set<std::vector<tm_auto_sig*>>& limit_state_sigs() { return limit_states_; }

  // ---- Archives -----------------------------------------------------------------------------
  // Takes the archives over (either may be null); acks is the events archive's acknowledgement
  // part (not owned separately). Archives already installed are stopped and freed first.
  void install_archives(i_archive* events, i_archive_acks* acks, i_archive* measures);
  i_archive* events_archive() const { return events_.get(); }
  i_archive* measures_archive() const { return measures_.get(); }
  // The archive a signal's records go to: measurements for types 1 and 2, else events.
  i_archive* archive_of(const tm_sig* sig) const;
  // 2 when the name is no signal (req.sig null); 0 when the signal is not archived or its
  // archive is missing; else the archive's range read.
  int read_archive_range(tm_range_request& req);
  // 0 when the signal is not archived (no archive touched) or its archive is missing; else the
  // archive's last (first) value at or before (after) ms.
  int archive_last_value(tm_sig* sig, int64_t ms, muDS& out);
  int archive_first_value(tm_sig* sig, int64_t ms, muDS& out);
  // archive_last_value of the named signal; 0 when the name is no signal.
  int archive_last_value_by_name(const std::string& ident, int64_t ms, muDS& out);
  // File copies for the web backup; an error text, empty on success ("no archive" when the
  // archive is missing).
  std::string copy_ts_archive_file(const std::string& source, const std::string& target,
                                   xqKIT::i_backupdb_progress* progress);
  std::string copy_ti_archive_file(const std::string& source, const std::string& target,
                                   xqKIT::i_backupdb_progress* progress);
  void list_ts_archive_files(std::list<std::string>& out);
  void list_ti_archive_files(std::list<std::string>& out);
  // Sets both archives stopped.
  void stop_archives();
  // For an archive that opens a new file: {signal, current record} of every archived signal of
  // its kind (types 1 and 2 for the measurements archive, every other type for the events
  // archive) that has received a value (no st_never), in identifier order, copied under the
  // calculation lock alone. The archive takes it before it takes its own lock: the calculation
  // lock is never waited for while an archive's lock is held.
  void snapshot_archived(bool measurements, tm_upd_list& out);
  // Replaces the entry's text by the user's acknowledgements from the events archive; the
  // change counter grows when the archive answered. The caller holds the acknowledgement lock.
  void cvit_refill(const std::string& user, t_cvit& entry);

  // ---- Who set which value --------------------------------------------------------------
  // Under the setter lock: (signal, time) -> user.
  void record_setter(tm_sig* sig, int64_t time, const std::string& user);
  // Under the setter lock: takes out the entry of (signal, time); false when there is none.
  bool take_setter(tm_sig* sig, int64_t time, std::string& user);
  // Under the setter lock: the entries not taken yet.
  size_t setter_count() {
    tm_lock_guard g(setter_lock_, tm_lock::setter);
    return setters_.size();
  }

  // ---- Status classes and scripts (load) ---------------------------------------------------
  tm_sig_class* find_class(const std::string& name) const;
  // Every registered class (configured and built-in) by its registered name.
  const std::map<std::string, tm_sig_class*>& classes() const { return classes_; }
  // A new name: entered, true. A built-in class's name: the configured class replaces it (also
  // in the limit-state signals that use it), true. Else false.
  bool register_class(const std::string& name, tm_sig_class* cls);
  // When there are none yet, makes and registers the six built-in limit classes.
  void make_limit_classes();
  // The six limit classes by level (null when missing), looked up in the registry.
  void resolve_limit_classes();
  tm_sig_class* limit_class(int level) const;
  bool add_script_source(const std::string& name, intptr_t number);
  intptr_t script_source_id(const std::string& name) const;
  void add_user_script(i_buff_component* component) { user_scripts_.insert(component); }
  bool has_ref(i_buff_component* component) const { return user_scripts_.count(component) != 0; }

  // ---- Raw-data bus -------------------------------------------------------------------------
  // Registers a channel: 0 when it already was; else 1, or the retain flag when it is non-zero
  // (the channel then keeps its last block).
  int add_raw_publisher(const std::string& channel, int retain);
  // Subscribes a consumer: 0 with the warning "queRDemptyPUB" for a channel without publisher;
  // else 1, or the retain flag (the channel's last block is then queued at once).
  int add_raw_subscriber(const std::string& channel, const void* sub, int retain);
  // A copy to every subscriber's queue (a queue keeps at most 9 unread blocks, oldest dropped);
  // the last block of a retaining channel. Nothing for a channel without publisher.
  void put_raw(const std::string& channel, const char* data, size_t n);
  // Moves the consumer's queued blocks into the list; 1 when there were any.
  int take_raw_inputs(const void* sub, tm_raw_list& out);
  // Removes the consumer from every channel and frees its queue; false when it had none.
  bool remove_raw_subscriber(const void* sub);
  // The web interface's consumption for one browser connection (see the implementation); a
  // connection that does not take its blocks keeps the newest 9 of them, like a raw queue.
  int take_raw_client_data(const void* client, tm_raw_list& out);
  void remove_raw_client(const void* client);
  void clear_raw_queues();
  // Logs "queRDemptySUB" for every channel without subscribers.
  void check_raw_subscribers();
  // Reads a "clients.json" text file: the web interface's raw subscriptions are replaced by
  // those it lists. Non-zero when it was read and walked completely.
  int load_clients_file(const std::string& path);
  // The subscriber key the web interface's raw subscriptions are kept under (the one
  // take_raw_client_data serves every browser connection from and "clients.json" uses), for
  // configuration elements that subscribe the web clients to a channel.
  const void* web_clients_raw_key() const { return web_raw_key(); }

  // ---- Client description -----------------------------------------------------------------
  void add_client_json(const std::string& text);
  void close_client_json();
  const std::string& client_json() const { return client_json_; }
  // Always 1: the backup of the server software may proceed.
  int backup_server() { return 1; }

  // ---- Threads, flags, redundancy -----------------------------------------------------------
  // Names the calling component thread and registers it in the component thread group.
  void register_thread(const std::string& name);
  xqKIT::xq_thread_registry& thread_group() { return threads_; }
  // The stopping flag, under the thread group's lock: validity changes are ignored while set.
  bool is_stopping();
  void set_stopping(bool on);
  // Written by the redundancy controller under the link-state lock; 0xFF (-1) at construction.
  void set_link_state(int8_t link);
  void set_res_state(int8_t state);
  int8_t link_state();
  int8_t res_state();
  xqKIT::xq_mutex& link_state_mutex() { return link_state_lock_; }
  // The start-up grace time (seconds): the largest IEC 104 t1 or t3.
  void raise_grace_time(int32_t seconds);
  int32_t grace_time() const { return grace_s_; }
  uint8_t start_pause = 0;
  int32_t cycle_period_us = 100000;
  int32_t bad_device_s = 300;
  // The archives' file-set marks read by the web server: the time the measurements archive
  // last deleted old files (wall clock ms, 0 until then) and the times the file sets changed
  // (events: monotonic ns; measurements: wall clock ms and monotonic ns).
  std::atomic<int64_t> archive_clean_stamp{0};
  std::atomic<int64_t> ts_files_changed_ns{0};
  std::atomic<int64_t> ti_files_changed_ms{0};
  std::atomic<int64_t> ti_files_changed_ns{0};

  // The lost-link map (component -> wall-clock ms of its failure) and its lock.
  xqKIT::xq_mutex& lost_link_mutex() { return lost_link_lock_; }
  std::map<i_validity*, int64_t>& lost_links() { return lost_links_; }
  // The validity tracking behind a state a component reports: asks the component's
  // track_ok(ok); when it answers non-zero, the component leaves the lost-link map (ok) or
  // enters it with the time now.
  void track_failed(bool ok, i_validity* component) {
    if (component->track_ok(ok) == 0) return;
    note_lost_link(ok, component);
  }
  void note_lost_link(bool ok, i_validity* component);
  // The components whose validity the engine publishes after its start-up cycles.
  std::vector<i_validity*>& validity_components() { return validity_; }

  // ---- Locks readable by components -------------------------------------------------------
  // Current records of signals are read under it (tm_lock_guard(calc_mutex(), tm_lock::calc)).
  xqKIT::xq_mutex& calc_mutex() { return calc_lock_; }
  xqKIT::xq_mutex& input_mutex() { return input_lock_; }
  xqKIT::xq_mutex& published_mutex() { return published_lock_; }
  xqKIT::xq_mutex& state_publish_mutex() { return state_publish_lock_; }
  xqKIT::xq_mutex& time_settings_mutex() { return time_settings_lock_; }
  xqKIT::xq_mutex& ack_mutex() { return ack_lock_; }

  // The buffer's expression engine: the evaluation state of its expressions and its prototype
  // parser (made at the first configuration load).
  tm_expr_engine& expr_engine() { return expr_engine_; }

  // Signals made by the server (system signals; owned).
  xqKIT::xq_ptr_set<std::vector<tm_auto_sig*>>& system_sigs() { return system_sigs_; }

protected:
  // The web interface's raw subscriber key: the buffer itself.
  const void* web_raw_key() const { return this; }

private:
  struct t_raw_sub {
    tm_raw_list queue;
  };

  // The news links arranged for delivery: subscribers in address order, and for every linked
  // signal the subscribers' indexes. Used by the calculation thread only; rebuilt when the
  // number of links changed (links change only at load, also by direct inserts of components).
  struct t_delivery {
    size_t link_count = SIZE_MAX;
    std::vector<const void*> subs;
    std::vector<uint32_t> index;
    std::unordered_map<tm_sig*, std::pair<uint32_t, uint32_t>> ranges;
  };
  void refresh_delivery();

  void raw_queue_append(t_raw_sub& q, const tm_raw_item& item);
  void clients_walk_items(tm_clients_reader& ctx);
  void clients_walk_item(tm_clients_reader& ctx);

  xqKIT::xq_log* log_;
  std::vector<i_buff_component*> components_;  // owned, deleted in this order

  xqKIT::xq_mutex news_lock_;
  std::multimap<tm_sig*, const void*> news_links_;
  std::multimap<const void*, tm_sig*> snapshot_links_;
  t_delivery delivery_;
  xqKIT::xq_ptr_map<std::map<const void*, tm_upd_list*>> news_lists_;

  std::map<std::string, tm_dig*> digs_;
  int32_t dig_count_ = 0;

  int8_t link_ = -1;
  int8_t res_state_ = -1;

  xqKIT::xq_mutex calc_lock_;
  std::vector<tm_sig*> timeouts_;
  xqKIT::xq_mutex input_lock_;
  tm_upd_list input_;
  xqKIT::xq_mutex published_lock_;
  xqKIT::xq_mutex processed_lock_;
  tm_upd_list processed_;
  xqKIT::xq_mutex state_publish_lock_;
  xqKIT::xq_mutex state_input_lock_;
  tm_dig_list state_input_;
  xqKIT::xq_mutex link_state_lock_;

  xqKIT::xq_thread_registry threads_;
  uint8_t stopping_ = 0;  // thread group's lock

  tm_sig_index ids_;
  std::vector<tm_sig*> groups_[5];
  std::map<tm_sig*, i_buff_component*> sources_;
  tm_sig_links uses_;
  tm_sig_links used_by_;

  xqKIT::xq_ptr<i_archive> events_;
  xqKIT::xq_ptr<i_archive> measures_;
  i_archive_acks* acks_ = nullptr;

  xqKIT::xq_mutex time_settings_lock_;

  xqKIT::xq_ptr_set<std::vector<tm_auto_sig*>> limit_values_;
  xqKIT::xq_ptr_set<std::vector<tm_auto_sig*>> limit_states_;

  xqKIT::xq_ptr_map<std::map<std::string, tm_sig_class*>> builtin_classes_;
  tm_sig_class* limit_classes_[6] = {};
  std::map<std::string, tm_sig_class*> classes_;

  xqKIT::xq_mutex lost_link_lock_;
  std::map<i_validity*, int64_t> lost_links_;
  xqKIT::xq_ptr_set<std::vector<tm_auto_sig*>> system_sigs_;
  std::vector<i_validity*> validity_;
  int32_t grace_s_ = 0;

  xqKIT::xq_mutex ack_lock_;

  xqKIT::xq_mutex setter_lock_;
  std::multimap<tm_sig*, std::pair<std::string, int64_t>> setters_;

  // Raw-data bus (raw-data lock) and the web-client queues (raw-client lock).
  xqKIT::xq_mutex raw_lock_;
  std::map<std::string, std::vector<t_raw_sub*>> raw_channels_;
  xqKIT::xq_ptr_map<std::map<const void*, t_raw_sub*>> raw_subs_;
  std::map<const void*, std::vector<std::string>> raw_subscriptions_;
  std::map<std::string, std::set<const void*>> raw_retaining_;
  std::map<std::string, std::string> raw_last_;
  xqKIT::xq_mutex raw_client_lock_;
  std::map<const void*, tm_raw_list> raw_clients_;

  std::string client_json_;
  std::map<std::string, intptr_t> script_sources_;
  std::set<i_buff_component*> user_scripts_;
  tm_expr_engine expr_engine_;
};

// Held by a component thread: when the thread body ends, the component is unsubscribed under
// the news lock.
class news_unsubscribe_guard {
public:
  news_unsubscribe_guard(const void* component, tm_queue* buff) : sub_(component), buff_(buff) {}
  ~news_unsubscribe_guard() {
    if (buff_ != nullptr) buff_->unsubscribe(sub_);
  }
  news_unsubscribe_guard(const news_unsubscribe_guard&) = delete;
  news_unsubscribe_guard& operator=(const news_unsubscribe_guard&) = delete;

private:
  const void* sub_;
  tm_queue* buff_;
};
