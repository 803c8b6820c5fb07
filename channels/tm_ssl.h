// The TLS files of a channel (element "SSL"): the child of a "canalTCP" or of a "bridgeTCP"
// (both answer as_ssl_set). Its check points the parent's TLS settings at this element's four
// settings, which the parent's transport then uses for every connection (xq_tls.h).
//
// Threads: read and check on the loading thread; the settings are read by connection threads
// afterwards and no longer change. The settings belong to this element; the parent only points
// at them.
#pragma once

#include <string>

#include "core/tm_ref.h"
#include "foundation/xq_tls.h"

// The TLS part of a channel that takes an "SSL" child: the TLS file settings of that child, null
// when it has none (not owned: the child component holds them).
class tm_ssl_set {
public:
  xqKIT::xq_tls_settings* ssl = nullptr;
};

class tm_ssl : public tm_ref {
public:
  explicit tm_ssl(tm_ref* parent);

  static const char* element_name() { return "SSL"; }
  const char* type_name() const override { return element_name(); }

  // The tm_ref attributes, then "sslcafile", "sslcapath", "sslcertfile", "sslkeyfile" (only
  // for an element "ref").
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The base check; phase 1: the parent must take TLS settings ("refCheckParentTp" naming
  // "canalTCP" and "bridgeTCP") and have none yet ("queAlready"); then every setting: empty is
  // absent; a path that exists is used as it is; otherwise the name behind the TLS folder
  // (path_mostls_dir), used whether or not it exists: a missing one is a warning in the
  // buffer's log (the key, a blank, the "not found file" or "not found dir" message).
  void check(int phase, tm_buff* buff) override;

  const xqKIT::xq_tls_settings& settings() const { return settings_; }

private:
  // The setting in use for one attribute text (see check).
  std::string resolve(const std::string& text, const char* key, bool folder, tm_buff* buff);

  xqKIT::xq_tls_settings settings_;  // CA file, CA folder, certificate chain, private key
  std::string cafile_;
  std::string capath_;
  std::string certfile_;
  std::string keyfile_;
};
