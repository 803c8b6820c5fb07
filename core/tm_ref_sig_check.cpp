// The signal references of the check operations (tm_ref.h): they look signals up in the signal
// buffer and record which component writes which signal. Run on the loading thread while the
// engine is stopped, so the signals' records are changed without the calculation lock.
#include "core/tm_buff_access.h"
#include "core/tm_ref.h"
#include "foundation/xq_locmes.h"

tm_sig* tm_ref::check_sig(tm_buff* buff, const std::string& name, const std::string& key,
                          bool mark_used) {
  if (name.empty()) raise_par("refCheckSig", key, 0);
  tm_sig* sig = queue_of(buff)->find_sig(name);
  if (sig == nullptr) raise_sig_msg("refCheckSigNo", name, key, 0);
  if (mark_used) sig->current.status |= tm_status::_aUSE;
  return sig;
}

tm_sig* tm_ref::check_sig_own(tm_buff* buff, const std::string& name, const std::string& key,
                              bool allow_shared) {
  tm_sig* sig = check_sig(buff, name, key, true);
  // Signals whose identifier begins with "_" are the server's own.
  if (name[0] == '_') raise_sig_msg("refCheckSigSys", name, key, 0);
  if (sig->has_flag(sig_flag_msrc)) return sig;
  tm_ref* earlier = as_component(queue_of(buff)->claim_source(sig, this));
  if (earlier == nullptr || allow_shared) return sig;
  std::string message = par_text("refCheckSigUse", key);
  xqKIT::xq_locstr::replace(message, "%sig_var%", name);
  raise_conflict(earlier, message, 0);
}
