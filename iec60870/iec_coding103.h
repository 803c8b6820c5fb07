// The pure coding of the IEC 60870-5-103 profile: the packed object address that carries FUN
// and INF, the measurand word (MEA), the texts of the causes of transmission, the device
// identification of ASDU 5 and the double command of ASDU 20. Functions without state, clock or
// log object; any thread may call. (The disturbance-data coding is in iec_coding103_dis.h.)
#pragma once

#include <cstdint>
#include <string>

// ---- Packed 103 addresses -----------------------------------------------------------------------
// The 32-bit object address of a 103 element as the configuration stores it and the engine hands
// it over: FUN × 65536 + INF × 256 + third byte (the index of a measurand within its ASDU, MEA
// for "objIn103" with kind 3 or 4, 0 for kinds 1 and 2, 255 for commands).
// A FUN, INF or third value outside 0..255 is not packed: its flag bit is set instead.
constexpr uint32_t iec103_flag_fun = 1u << 26;
constexpr uint32_t iec103_flag_inf = 1u << 25;
constexpr uint32_t iec103_flag_third = 1u << 24;
uint32_t iec103_addr(int fun, int inf, int third);
inline uint8_t iec103_fun(uint32_t addr) { return static_cast<uint8_t>(addr >> 16); }
inline uint8_t iec103_inf(uint32_t addr) { return static_cast<uint8_t>(addr >> 8); }
inline uint8_t iec103_third(uint32_t addr) { return static_cast<uint8_t>(addr); }

// ---- Causes of transmission -----------------------------------------------------------------------
// The log text of a 103 cause (the whole cause octet, 0..255): "1(спорадическая)" ... for the
// causes below 64 that have one, the number and "(не используется)" for the other causes below
// 64, the number and "(частный диапазон)" from 64 on.
std::string iec103_cause_text(int cause);

// ---- Measurands (ASDUs 3 and 9) -------------------------------------------------------------------
// A MEA word: bits 3-15 the value as a 13-bit two's complement number, bit 1 ER (invalid), bit 0
// OV (overflow).
struct iec103_mea {
  int value = 0;        // -4096..4095
  uint32_t status = 0;  // 0x80 for ER, 0x01 for OV
  bool er = false;
  bool ov = false;
};
iec103_mea iec103_decode_mea(uint16_t word);

// ---- Identification (ASDU 5) ----------------------------------------------------------------------
// The device text from the 8 ASCII characters and the 4 octets of software identification: the
// characters without leading and trailing spaces, inner spaces replaced by "_", then "_" and the
// octets as "%02X%02X%02X%02X".
std::string iec103_device_text(const uint8_t* chars8, const uint8_t* id4);
// The 4 octets as "%02X%02X%02X%02X".
std::string iec103_id_text(const uint8_t* id4);

// ---- General command (ASDU 20) --------------------------------------------------------------------
// The DCO of a command: 2 (ON) for a value other than 0, else 1 (OFF); bit 7 for a select.
uint8_t iec103_dco(double value, bool select);
