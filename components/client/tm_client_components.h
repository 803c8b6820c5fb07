// The description of the operator client in conf.xml: one "clientPars" element (tm_clpars) with
// its options and, below it, the users it applies to ("clientUser", tm_cluser), its buttons
// ("clientBtn", tm_clbtn), its mimic schemes ("clientSch", tm_clScheme), its maps ("clientMap",
// tm_clMap) and its raw-data inputs ("clientInRaw", tm_clRawIn).
//
// In phase 1 of the check every child finds the "clientPars" it stands in (through transparent
// groupings such as "folder") and enters itself into that element's lists, so the lists keep
// the order of the configuration. In phase 2, when every child has run its phase 1, the
// "clientPars" turns its description into one JSON object and appends it to the signal
// buffer's client description (tm_queue::add_client_json), which the web server sends in its
// greeting; a "clientInRaw" subscribes the web clients to its raw-data channel.
//
// Every text of the description comes from the configuration and is JSON-escaped, so a quote
// or a backslash in a name cannot break the array that every client parses.
//
// Each type registers its element name with the component registry at static initialisation.
// The signal buffer owns the components; the lists of a "clientPars" point at its children,
// which live as long as it does.
//
// Threads: read and check run on the loading thread under the configuration lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/tm_ref.h"

class tm_clpars;

// The base of the six element types.
class tm_clpar : public tm_ref {
public:
  explicit tm_clpar(tm_ref* parent) : tm_ref(parent) {}

protected:
  // Phase 1 of a child: the "clientPars" its container is ("refCheckParent" without a parent,
  // "refCheckParentReal" without a container, "refCheckParentTp" naming "clientPars" for any
  // other container).
  tm_clpars* owner_pars();
};

class tm_cluser;
class tm_clbtn;
class tm_clScheme;
class tm_clMap;

// Element "clientPars".
class tm_clpars : public tm_clpar {
public:
  explicit tm_clpars(tm_ref* parent) : tm_clpar(parent) {}
  static const char* element_name() { return "clientPars"; }

  // "clmenu", "clbtns", "clkiosk", "clconmenu" (each non-zero taken as 1), "clsleep".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: "clsleep" 1 .. 3000. Phase 2: json() goes to the buffer's client description.
  void check(int phase, tm_buff* buff) override;
  const char* type_name() const override { return element_name(); }
  tm_clpars* as_clpars() override { return this; }

  // The description object: "options", then "users", "buttons", "mapMain", "maps" and
  // "schemes", each only when it has something to say; texts JSON-escaped.
  std::string json() const;

  // The children, in the order of their phase 1 checks.
  const std::vector<tm_cluser*>& users() const { return users_; }
  const std::vector<tm_clbtn*>& buttons() const { return buttons_; }
  const std::vector<tm_clScheme*>& schemes() const { return schemes_; }
  const std::vector<tm_clMap*>& maps() const { return maps_; }
  bool map_main() const { return map_main_; }

  // The child with that name, or null.
  const tm_cluser* find_user(const std::string& name) const;
  const tm_clScheme* find_scheme(const std::string& name) const;

  void add_user(tm_cluser* user) { users_.push_back(user); }
  void add_button(tm_clbtn* button) { buttons_.push_back(button); }
  void add_scheme(tm_clScheme* scheme) { schemes_.push_back(scheme); }
  // The first map becomes the main map when no scheme came before it.
  void add_map(tm_clMap* map) {
    if (schemes_.empty() && maps_.empty()) map_main_ = true;
    maps_.push_back(map);
  }

  uint8_t clmenu = 0;
  uint8_t clbtns = 0;
  uint8_t clkiosk = 0;
  uint8_t clconmenu = 0;
  int32_t clsleep = 0;

private:
  std::vector<tm_cluser*> users_;
  std::vector<tm_clbtn*> buttons_;
  std::vector<tm_clScheme*> schemes_;
  std::vector<tm_clMap*> maps_;
  bool map_main_ = false;
};

// Element "clientUser".
class tm_cluser : public tm_clpar {
public:
  explicit tm_cluser(tm_ref* parent) : tm_clpar(parent) {}
  static const char* element_name() { return "clientUser"; }

  // "cluser".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the "clientPars"; "cluser" not empty and not yet a user of it ("queRepeat").
  void check(int phase, tm_buff* buff) override;
  const char* type_name() const override { return element_name(); }

  std::string user;
};

// Element "clientBtn".
class tm_clbtn : public tm_clpar {
public:
  explicit tm_clbtn(tm_ref* parent) : tm_clpar(parent) {}
  static const char* element_name() { return "clientBtn"; }

  // "sig", "clbtntp".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the "clientPars"; "clbtntp" 0 .. 3; "sig" names a signal.
  void check(int phase, tm_buff* buff) override;
  const char* type_name() const override { return element_name(); }

  std::string sig;
  int32_t button_type = 0;
};

// Element "clientSch".
class tm_clScheme : public tm_clpar {
public:
  explicit tm_clScheme(tm_ref* parent) : tm_clpar(parent) {}
  static const char* element_name() { return "clientSch"; }

  // "sig", "clsigX", "clsigY", "clsch".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the "clientPars"; "sig" names a signal; "clsch" not yet a scheme of it
  // ("queRepeat").
  void check(int phase, tm_buff* buff) override;
  const char* type_name() const override { return element_name(); }

  std::string sig;
  std::string sig_x;
  std::string sig_y;
  std::string scheme;
};

// Element "clientMap".
class tm_clMap : public tm_clpar {
public:
  explicit tm_clMap(tm_ref* parent) : tm_clpar(parent) {}
  static const char* element_name() { return "clientMap"; }

  // "clmap".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the "clientPars"; entered into its maps.
  void check(int phase, tm_buff* buff) override;
  const char* type_name() const override { return element_name(); }

  std::string map;
};

// Element "clientInRaw".
class tm_clRawIn : public tm_clpar {
public:
  explicit tm_clRawIn(tm_ref* parent) : tm_clpar(parent) {}
  static const char* element_name() { return "clientInRaw"; }

  // "rawid".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // Phase 1: the "clientPars"; "rawid" not empty. Phase 2: the web clients subscribe to the
  // channel (keeping its last block for a new connection). A channel without publisher leaves
  // the buffer's warning followed by this element's error prefix in the buffer's log. A channel
  // an earlier "clientInRaw" of the buffer subscribed already is not subscribed again, so no
  // client receives a block twice.
  void check(int phase, tm_buff* buff) override;
  const char* type_name() const override { return element_name(); }

  // Whether the phase 2 check subscribed the channel.
  bool subscribed() const { return subscribed_; }

  std::string rawid;

private:
  bool subscribed_ = false;
};
