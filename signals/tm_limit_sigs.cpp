// Limit signals: making at load, application of written limits, saving of changed tables.
#include "signals/tm_limit_sigs.h"

#include <exception>

#include "signals/tm_auto_sigs.h"
#include "signals/tm_buff.h"
#include "signals/tm_saved_vals.h"
#include "foundation/xq_log.h"

using namespace xqKIT;

namespace {

const tm_limit_level_def levels[6] = {
    {"_maxv_", "Макс. ", "_max_", " <", 2},
    {"_AMv_", "Верх.Ав. ", "_AM_", " <", 2},
    {"_WMv_", "Верх.Пр. ", "_WM_", " <", 3},
    {"_wmv_", "Нижн.Пр. ", "_wm_", " >", 3},
    {"_amv_", "Нижн.Ав. ", "_am_", " >", 2},
    {"_minv_", "Мин. ", "_min_", " >", 2},
};

// The built-in class names, for a buffer whose limit classes were not resolved yet.
const char* const class_names[6] = {"_max", "_AM", "_WM", "_wm", "_am", "_min"};

void log_error(tm_queue& buff, const std::string& text) {
  (buff.log() != nullptr ? *buff.log() : xq_log_main()).err(text);
}

}  // namespace

const tm_limit_level_def& tm_limit_level(int i) {
  static const tm_limit_level_def none = {"", "", "", "", 0};
  return i >= 0 && i < 6 ? levels[i] : none;
}

const void* tm_limit_subscriber(tm_queue& buff) { return &buff.limit_value_sigs(); }

bool tm_limit_signals_exist(tm_queue& buff) { return !buff.limit_value_sigs().empty(); }

// ---- Making --------------------------------------------------------------------------------

void tm_limit_make_signals(tm_buff& buff, tm_sig& source, const tm_auto_host& host,
                           tm_dbvals& store) {
  if (!source.limits()) return;
  double lim[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  try {
    store.load_ranges(source.ident, lim);
  } catch (const std::exception& e) {
    // A store that fails must not fail the whole load (and with it every start): the signal
    // starts with limits 0 and the next save writes its row again.
    log_error(buff, "vals.sqlite: limits of " + source.ident + ": " + e.what());
    for (double& v : lim) v = 0.0;
  }
  {
    tm_lock_guard g(tm_limits_lock(), tm_lock::limits);
    for (int i = 0; i < 6; ++i) source.limits()->lim[i] = lim[i];
  }
  // The pseudo-subscriber's list exists from the first limit signal on, so the news of the
  // limit-value signals are kept from the first cycle.
  buff.add_news_list(tm_limit_subscriber(buff));
  const std::string& name = source.description();
  const bool archived = source.archived();
  for (int i = 0; i < 6; ++i) {
    const tm_limit_level_def& d = levels[i];
    const std::string text = d.text_prefix + name;
    const std::string value_ident = d.value_prefix + source.ident;

    auto* value = new tm_auto_sig_range(value_ident, text, &source, i);
    value->current = muDS{lim[i], 0, 0, 0};
    value->pending = value->current;
    value->published = value->current;
    buff.limit_value_sigs().push_back(value);
    host.register_signal(buff, value);
    buff.add_news_link(value, tm_limit_subscriber(buff));

    tm_sig_class* cls = buff.limit_class(i);
    if (cls == nullptr) cls = buff.find_class(class_names[i]);
    const std::string expr = value_ident + d.comparison + source.ident;
    auto* state = new tm_auto_sig(d.state_prefix + source.ident, text, sig_type_event,
                                  expr.c_str(), archived, d.group, cls);
    buff.limit_state_sigs().push_back(state);
    host.register_signal(buff, state);
  }
}

// ---- Application and saving ----------------------------------------------------------------

void tm_limit_apply(tm_queue& buff, std::set<tm_sig*>& changed) {
  // Taken out whole under the news lock, applied after it is released: the news lock and the
  // limits lock are never held together.
  const tm_news_ptr news = buff.take_news(tm_limit_subscriber(buff));
  if (!news) return;
  tm_lock_guard g(tm_limits_lock(), tm_lock::limits);
  for (const tUPD& u : *news) {
    tm_auto_sig_range* range = u.sig != nullptr ? u.sig->as_range() : nullptr;
    if (range == nullptr || range->source == nullptr || !range->source->limits()) continue;
    if (range->index < 0 || range->index >= 6) continue;
    range->source->limits()->lim[range->index] = u.val.value;
    changed.insert(range->source);
  }
}

void tm_limit_save(std::set<tm_sig*>& changed, tm_dbvals& store, xq_log* log) {
  for (tm_sig* sig : changed) {
    if (!sig->limits()) continue;
    tm_sig_limits copy;
    {
      tm_lock_guard g(tm_limits_lock(), tm_lock::limits);
      copy = *sig->limits();
    }
    try {
      store.save_ranges(sig->ident, copy.lim, sig->sigpr);
    } catch (const std::exception& e) {
      (log != nullptr ? *log : xq_log_main())
          .err("vals.sqlite: limits of " + sig->ident + " not saved: " + e.what());
    }
  }
  changed.clear();
}
