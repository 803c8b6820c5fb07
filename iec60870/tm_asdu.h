// What the ASDU and object elements of both IEC data sets share. An ASDU element ("asduOut" under
// an "iecOut", "asduIn" under an "iecIn") is one common address of a station; it owns the records
// of its information objects and of its commands, keyed by information object address. Object
// elements ("objOut", "objIn") and command elements ("cmdRecv", "cmdSend") are read here and put
// their record into the ASDU element that contains them during their own checks.
//
// The records are state records (tm_dig) registered with the signal buffer under
// prefix + ASDU address + "_" + object address, so the web interface shows them.
//
// Threads: read and check on the loading thread; afterwards the data sets use the maps from
// their own threads under their own locks (the maps themselves never change after the load).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/tm_ref.h"
#include "devices/common/tm_aperture.h"
#include "iec60870/tm_iec.h"

// Flag bits of a command record (and of tm_tu's component flags; bit 0 is tm_ref's inactive bit).
constexpr uint8_t k_iec_cmd_se = 0x02;    // select before execute
constexpr uint8_t k_iec_cmd_tudt = 0x04;  // command with time tag

class tm_asdu : public tm_ref {
public:
  explicit tm_asdu(tm_ref* parent);

  // tm_ref's attributes, then "asdu_addr".
  void read(xqKIT::xq_xml_attrs& attrs) override;
  // The ASDU address in decimal, a blank and tm_ref's display name.
  std::string display_name() override;

  uint16_t asdu_addr() const { return asdu_addr_; }
  // Object and command records by information object address.
  std::map<int, tm_aperture>& objects() { return objects_; }
  std::map<int, tm_aperture>& commands() { return commands_; }
  // The application-layer block of the station above the data set (set by check_common).
  tm_iec_params* station_params() const { return params_; }
  // Whether either map holds the object address.
  bool holds(int object_addr) const;

protected:
  // The phase-1 part both ASDU kinds run after tm_ref::check: parent and grandparent must exist
  // ("refCheckParent"), the grandparent must be a station ("Родитель не принимает ASDU"), and
  // "asdu_addr" lies in 1..255 for a one-octet common address, else in 1..65535.
  void check_common();
  // Phase 2: names every record prefix + ASDU address + "_" + object address and registers it
  // with the buffer; object records start as value 0, status 0x80 (invalid), time 0, command
  // records with status 0.
  void register_records(tm_buff* buff, const std::string& prefix);

private:
  int32_t addr_read_ = 0;
  uint16_t asdu_addr_ = 0;
  tm_iec_params* params_ = nullptr;
  std::map<int, tm_aperture> objects_;
  std::map<int, tm_aperture> commands_;
};

// An information object element: its type "tpi", address "addr", signal "sig" and dead band
// "mbf" (its magnitude, negated when "apperc" is 1: a percentage).
class tm_reg : public tm_ref {
public:
  explicit tm_reg(tm_ref* parent);

  void read(xqKIT::xq_xml_attrs& attrs) override;
  // "addr" in decimal, a blank and tm_ref's display name.
  std::string display_name() override;

  int tpi() const { return tpi_; }
  int addr() const { return addr_; }
  const std::string& sig_name() const { return sig_; }
  // The dead band as read: |mbf|, negative for a percentage.
  double mbf() const { return mbf_; }

protected:
  // For variants that read their type and address from keys of their own.
  void set_type(int tpi) { tpi_ = tpi; }
  void set_addr(int addr) { addr_ = addr; }

private:
  int tpi_ = 0;
  int addr_ = 0;
  std::string sig_;
  double mbf_ = 0.0;
};

// A command element: its kind "tpc", address "addr", signal "sig", and the flags "se" and "tudt"
// as k_iec_cmd_se and k_iec_cmd_tudt of the component flags.
class tm_tu : public tm_ref {
public:
  explicit tm_tu(tm_ref* parent);

  void read(xqKIT::xq_xml_attrs& attrs) override;
  // "addr" in decimal, a blank and tm_ref's display name.
  std::string display_name() override;

  int tpc() const { return tpc_; }
  int addr() const { return addr_; }
  const std::string& sig_name() const { return sig_; }
  // k_iec_cmd_se and k_iec_cmd_tudt as set.
  uint8_t command_flags() const {
    return static_cast<uint8_t>(flags() & (k_iec_cmd_se | k_iec_cmd_tudt));
  }

protected:
  // For variants that fix the kind and build the address themselves.
  void set_command(int tpc, int addr, const std::string& sig) {
    tpc_ = tpc;
    addr_ = addr;
    sig_ = sig;
  }

private:
  int tpc_ = 0;
  int addr_ = 0;
  std::string sig_;
};

// The largest information object address of the station's address length (1, 2 or 3 octets).
int iec_max_object_addr(const tm_iec_params& params);

// The status bits whose change makes a value a change of an object (both data sets).
constexpr uint32_t k_iec_status_change_mask = 0x1FF01F3;

// The station a data set ("iecOut", "iecIn") sits on, checked for the data set set: "Родитель не
// принимает ASDU" when station is null or no IEC station, "refCheckParentTp" naming "iec101" and
// "iec104" when it takes no data sets. The station's block; protocol gets its data-set interface.
tm_iec_params* iec_data_set_station(tm_ref& set, tm_ref* station, i_protocol_iec*& protocol);
