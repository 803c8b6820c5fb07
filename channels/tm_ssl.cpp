/*
 * Turns four path attributes into usable TLS file paths and hands them to the parent channel. read
 * only stores the texts; check, in phase 1, puts the address of settings_ into the parent and then
 * fills the four fields through resolve, so read has to run first. The parent sees the resolved
 * paths through that pointer, which holds only as long as this element lives.
 */
#include "channels/tm_ssl.h"

#include "signals/tm_buff.h"
#include "foundation/tm_paths.h"
#include "core/tm_registry.h"
#include "foundation/xq_file.h"
#include "foundation/xq_locmes.h"
#include "foundation/xq_log.h"

using namespace xqKIT;

namespace {
const component_registration register_ssl(tm_ssl::element_name(), &tm_make_component<tm_ssl>);
}  // namespace

tm_ssl::tm_ssl(tm_ref* parent) : tm_ref(parent) {}

void tm_ssl::read(xq_xml_attrs& attrs) {
  tm_ref::read(attrs);
  if (!is_ref_element(attrs)) return;
  cafile_ = attrs.get_str("sslcafile");
  capath_ = attrs.get_str("sslcapath");
  certfile_ = attrs.get_str("sslcertfile");
  keyfile_ = attrs.get_str("sslkeyfile");
}

void tm_ssl::check(int phase, tm_buff* buff) {
  tm_ref::check(phase, buff);
  if (phase != 1) return;
  tm_ssl_set* target = require_parent()->as_ssl_set();
  raise_wrong_parent(target,
                     quoted_display_name("canalTCP") + "," + quoted_display_name("bridgeTCP"));
  if (target->ssl != nullptr) raise_que_already(type_display_name(), 0);
  target->ssl = &settings_;
  settings_.ca_file = resolve(cafile_, "sslcafile", false, buff);
  settings_.ca_path = resolve(capath_, "sslcapath", true, buff);
  settings_.cert_file = resolve(certfile_, "sslcertfile", false, buff);
  settings_.key_file = resolve(keyfile_, "sslkeyfile", false, buff);
}

std::string tm_ssl::resolve(const std::string& text, const char* key, bool folder,
                            tm_buff* buff) {
  if (text.empty()) return std::string();
  if (folder ? xq_dir_exists(text) : xq_file_exists(text)) return text;
  // Joined without adding a separator, so one has to come from the folder or from the text itself.
  const std::string tried = path_mostls_dir() + text;
  if (folder ? xq_dir_exists(tried) : xq_file_exists(tried)) return tried;
  xq_log* log = buff != nullptr ? buff->log() : nullptr;
  // A missing file is reported only when there is a log; the path is returned either way.
  if (log != nullptr) {
    const xq_locmes& messages = xq_svr_locmes();
    log->war(std::string(key) + " " +
             (folder ? messages.dir_find_err(tried) : messages.file_find_err(tried)));
  }
  return tried;
}
