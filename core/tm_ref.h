// The base of every configuration component: one object per element "ref" of conf.xml, created
// by the registry (tm_registry.h) with its parent, filled by the XML reader (read, read_text,
// read_end), checked by the loader in two phases and owned by the signal buffer.
//
// Components find each other through the type queries below instead of run-time type
// information: each query answers the object (or one of its interfaces) for the classes of one
// family and null for all others. The check operations raise xq_exception_ref_init with the
// localised message, " : '", the type's display name, "' (", the path of display names joined by
// " / " and ")"; the first failing check ends the check pass.
//
// Threads: read and check run on the loading thread under the configuration lock; the display
// texts may be asked from any thread once the load is over (the tree no longer changes).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "foundation/xq_exception_ref_init.h"
#include "foundation/xq_xml.h"
#include "signals/tm_component.h"

// Classes the type queries answer with. They belong to the subsystems that define them; the
// framework only names them.
#define TM_REF_TYPE_QUERIES(X)                                   \
  X(i_protocol, as_protocol)                                     \
  X(tm_iec_params, as_iec_params)                                \
  X(i_asdu_in_set, as_asdu_in_set)                               \
  X(i_asdu_out_set, as_asdu_out_set)                             \
  X(i_protocol_iec, as_protocol_iec)                             \
  X(i_started, as_started)                                       \
  X(tm_var, as_var)                                              \
  X(tm_vol, as_vol)                                              \
  X(tm_sig, as_sig)                                              \
  X(tm_ref_sig, as_ref_sig)                                      \
  X(tm_asdu_in, as_asdu_in)                                      \
  X(tm_asdu103_in, as_asdu103_in)                                \
  X(tm_iec103_in, as_iec103_in)                                  \
  X(tm_iec103, as_iec103)                                        \
  X(tm_dis, as_dis)                                              \
  X(tm_asdu_out, as_asdu_out)                                    \
  X(tm_port, as_port)                                            \
  X(tm_mods, as_mods)                                            \
  X(tm_mod_ts, as_mod_ts)                                        \
  X(tm_mod_tu, as_mod_tu)                                        \
  X(tm_root, as_root)                                            \
  X(tm_mb_slave, as_mb_slave)                                    \
  X(tm_mb_iREGs, as_mb_iREGs)                                    \
  X(tm_mb_oREGs, as_mb_oREGs)                                    \
  X(tm_mb_master, as_mb_master)                                  \
  X(tm_mb_func_read, as_mb_func_read)                            \
  X(tm_pc6806, as_pc6806)                                        \
  X(tm_iec, as_iec)                                              \
  X(tm_iec_in, as_iec_in)                                        \
  X(tm_mb_func_write, as_mb_func_write)                          \
  X(tm_mod_ti, as_mod_ti)                                        \
  X(tm_com, as_com)                                              \
  X(tm_mercury, as_mercury)                                      \
  X(tm_crq, as_crq)                                              \
  X(tm_ntpq, as_ntpq)                                            \
  X(tm_iRZgpio, as_iRZgpio)                                      \
  X(tm_snmpg, as_snmpg)                                          \
  X(tm_granit, as_granit)                                        \
  X(tm_granit_TSs, as_granit_TSs)                                \
  X(tm_granit_TIs, as_granit_TIs)                                \
  X(tm_granit_TUs, as_granit_TUs)                                \
  X(tm_xx3020, as_xx3020)                                        \
  X(tm_ms1218c, as_ms1218c)                                      \
  X(tm_mb_mod_tu, as_mb_mod_tu)                                  \
  X(tm_w1gpio, as_w1gpio)                                        \
  X(tm_runcmd, as_runcmd)                                        \
  X(tm_runcmd_val, as_runcmd_val)                                \
  X(tm_goose_sub, as_goose_sub)                                  \
  X(tm_goose_sub_array, as_goose_sub_array)                      \
  X(tm_goose_sub_ds, as_goose_sub_ds)                            \
  X(tm_goose_PUB, as_goose_PUB)                                  \
  X(tm_goose_PUB_ds, as_goose_PUB_ds)                            \
  X(tm_dnp3_master, as_dnp3_master)                              \
  X(tm_dnp3_in_station, as_dnp3_in_station)                      \
  X(tm_opcua_server, as_opcua_server)                            \
  X(tm_mms_client, as_mms_client)                                \
  X(tm_mms_client_node, as_mms_client_node)                      \
  X(tm_mms_client_dev, as_mms_client_dev)                        \
  X(tm_mms_client_val, as_mms_client_val)                        \
  X(tm_mmssvr, as_mmssvr)                                        \
  X(tm_mmssvr_ld, as_mmssvr_ld)                                  \
  X(tm_mmssvr_ln, as_mmssvr_ln)                                  \
  X(tm_mmssvr_lo, as_mmssvr_lo)                                  \
  X(tm_mmssvr_obj, as_mmssvr_obj)                                \
  X(tm_mmssvr_ds, as_mmssvr_ds)                                  \
  X(tm_mmssvr_dao, as_mmssvr_dao)                                \
  X(tm_mosquitto, as_mosquitto)                                  \
  X(tm_mosquitto_topic, as_mosquitto_topic)                      \
  X(tm_mb_struct_read, as_mb_struct_read)                        \
  X(tm_mb_master_base, as_mb_master_base)                        \
  X(tm_canal, as_canal)                                          \
  X(tm_ref_ok, as_ref_ok)                                        \
  X(tm_auto_calc, as_auto_calc)                                  \
  X(tm_mmssvr_rp, as_mmssvr_rp)                                  \
  X(tm_luascr, as_luascr)                                        \
  X(tm_luasource, as_luasource)                                  \
  X(tm_LoRaWANen, as_LoRaWANen)                                  \
  X(tm_clpars, as_clpars)                                        \
  X(tm_rawdev, as_rawdev)                                        \
  X(tm_ssl_set, as_ssl_set)                                      \
  X(tm_class_ts, as_class_ts)                                    \
  X(tm_luascr_prx, as_luascr_prx)

#define TM_REF_FORWARD_DECLARE(type, query) class type;
TM_REF_TYPE_QUERIES(TM_REF_FORWARD_DECLARE)
#undef TM_REF_FORWARD_DECLARE

class tm_buff;

class tm_ref : public xqKIT::xq_xml_client, public i_buff_component {
public:
  // Bit 0 of the flags: the component is inactive (attribute "a" 0 or missing); it holds for the
  // whole subtree.
  static constexpr uint32_t flag_inactive = 0x1;

  explicit tm_ref(tm_ref* parent);
  tm_ref(const tm_ref&) = delete;
  tm_ref& operator=(const tm_ref&) = delete;

  // ---- Virtual operations, in slot order ---------------------------------------------------
  // The element's attributes; only an element "ref" carries component attributes: clears the
  // inactive bit when the integer "a" is not 0 and sets it otherwise, and reads "nm". Derived
  // readers call their base first.
  virtual void read(xqKIT::xq_xml_attrs& attrs);
  // A child element's name and text; nothing here.
  virtual void read_text(xqKIT::xq_xml_attrs& element);
  // The element's end; nothing here.
  virtual void read_end();

#define TM_REF_DECLARE_QUERY(type, query) \
  virtual type* query() { return nullptr; }
  TM_REF_TYPE_QUERIES(TM_REF_DECLARE_QUERY)
#undef TM_REF_DECLARE_QUERY

  ~tm_ref() override;
  // Phase 1 checks parameters and binds signals, phase 2 the links between components. The base
  // check is the name rule: in phase 1 "nm" may hold neither ";" nor "#". Every derived check
  // calls its base first. Raises xq_exception_ref_init.
  virtual void check(int phase, tm_buff* buff);
  // The registered element name of the concrete type ("folder", "canalTCP", ...).
  virtual const char* type_name() const = 0;
  // The component parent rules look at: the component itself here; transparent groupings answer
  // their parent's container.
  virtual tm_ref* container();
  // The name when present and not empty, else type_display_name().
  virtual std::string display_name();

  // ---- The XML reader's callbacks, forwarded to the reading operations ------------------
  int element_start(xqKIT::xq_xml_attrs& record) override;
  void element_text(xqKIT::xq_xml_attrs& record) override;
  void element_end(xqKIT::xq_xml_attrs& record) override;

  // ---- Plain operations --------------------------------------------------------------------
  tm_ref* parent() const { return parent_; }
  uint32_t flags() const { return flags_; }
  void set_flags(uint32_t flags) { flags_ = flags; }
  // The "nm" attribute; absent when missing or empty. (Not "name": components that are also
  // parser factories have a factory operation of that name.)
  const std::optional<std::string>& nm() const { return nm_; }

  // Whether the element is "ref"; every read begins with this test.
  static bool is_ref_element(const xqKIT::xq_xml_attrs& element);
  // Whether the component or one of its ancestors has any of the bits.
  bool is_flag_inherited(uint32_t bits) const;
  // The display_name of every component from the top of the tree down to this one, joined by
  // " / ".
  std::string path_text();
  // The display name of type_name().
  std::string type_display_name() const;

  // ---- Forming and raising configuration errors -------------------------------------------
  // flag 0: " : '" + type display name + "' (" + path + ")"; flag 1 (plug-in components):
  // "'" + type display name + "' (" + path + ") : ".
  std::string error_prefix(int flag);
  // Throw xq_exception_ref_init with the text followed by error_prefix(0).
  [[noreturn]] void raise_error_text(const char* text, uint8_t flag = 0);
  [[noreturn]] void raise_error(const std::string& message, uint8_t flag = 0);
  // raise_error_text(text, 1) when the pointer is null.
  void raise_error_if_null(const void* pointer, const char* text);
  // A conflict between this component and one registered before it: raised on earlier with the
  // message, "\r\n", this component's error_prefix(0) and "\r\n" (earlier's own prefix follows).
  [[noreturn]] void raise_conflict(tm_ref* earlier, const std::string& message, uint8_t flag);

  // ---- Structure checks ----------------------------------------------------------------------
  // The parent; "refCheckParent" when there is none.
  tm_ref* require_parent();
  // The parent's container; "refCheckParent" without a parent, "refCheckParentReal" when the
  // parent's container is null.
  tm_ref* require_container();
  // "refCheckParentTp" ("%parent_type%" = parent_type_text) when pointer is null; the caller
  // passes the answer of a type query on its parent.
  void raise_wrong_parent(const void* pointer, const std::string& parent_type_text);
  // The same naming the type by its display name.
  void check_parent_type(const void* pointer, const std::string& type_name);
  // "refCheckChildTp" when present is false; "refCheckChildOne" when repeated is true.
  void check_child_type(bool present, const std::string& child_type_name);
  void check_child_one(bool repeated, const std::string& child_type_name);
  // "refCheckOne" with "%type_par%" = text.
  [[noreturn]] void raise_check_one(const std::string& text);
  // "queAlready" with "%comp%" = text.
  [[noreturn]] void raise_que_already(const std::string& text, uint8_t flag = 0);
  // "queRepeat" with "%VL%" = value and "%PAR%" = the key's display name.
  [[noreturn]] void raise_que_repeat(const std::string& value, const std::string& key,
                                     uint8_t flag = 0);

  // ---- Parameter checks ("%xml_par%" = key, "%xml_par_nm%" = its display name) ------------
  // "refCheckParInt" with "%min_vl%" and "%max_vl%" when value < min or value > max.
  void check_par_int(int value, int min, int max, const std::string& key, uint8_t flag = 0);
  // The same for milliseconds against bounds in seconds (each bound × 1000, truncated); the
  // message shows the bounds in whole seconds.
  void check_par_ms(uint32_t value_ms, double min_s, double max_s, const std::string& key);
  // "refCheckParIntSet" with "%vl_set%" = the allowed values joined by ", ".
  void check_par_int_set(int value, std::initializer_list<int> allowed, const std::string& key,
                         uint8_t flag = 0);
  // The server text of message_key.
  [[noreturn]] void raise_par(const char* message_key, const std::string& key, uint8_t flag = 0);
  // "refCheckParIf" when condition is true (raise_par_if) or false (check_par_if).
  void raise_par_if(bool condition, const std::string& key, uint8_t flag = 0);
  void check_par_if(bool condition, const std::string& key, uint8_t flag = 0);
  // "refCheckParIf" when the required text is empty; returns it.
  const std::string& check_par_set(const std::string& text, const std::string& key,
                                   uint8_t flag = 0);
  // "refCheckParStrSz" with "%szmin%" and "%szmax%" when the length in bytes lies outside.
  void check_par_str_size(const std::string& text, int min, int max, const std::string& key,
                          uint8_t flag = 0);

  // ---- Signal references -------------------------------------------------------------------
  // The signal named name (the value of attribute key): "refCheckSig" when name is empty,
  // "refCheckSigNo" when the buffer has no such signal. With mark_used the signal's current
  // record gets the used bit.
  tm_sig* check_sig(tm_buff* buff, const std::string& name, const std::string& key,
                    bool mark_used = true);
  // A signal this component writes: check_sig (marking it used), "refCheckSigSys" for a name
  // beginning with "_", and, unless the signal allows several sources ("msrc") or allow_shared
  // is set, the conflict "refCheckSigUse" raised on the component that bound it first.
  tm_sig* check_sig_own(tm_buff* buff, const std::string& name, const std::string& key,
                        bool allow_shared = false);
  // The server text of message_key with "%xml_par%", "%xml_par_nm%" and "%sig_var%" = name.
  [[noreturn]] void raise_sig_msg(const char* message_key, const std::string& name,
                                  const std::string& key, uint8_t flag = 0);

protected:
  // The server text of message_key with the key's two placeholders filled.
  static std::string par_text(const char* message_key, const std::string& key);

private:
  uint32_t flags_ = 0;
  tm_ref* parent_;
  std::optional<std::string> nm_;
};
