// The pure coding of the IEC 60870-5-101/104 application layer: time tags, the texts of causes
// and qualifiers, and the information elements of every type identification the engine handles.
// Functions over byte ranges whose length the caller has checked; no state, no clock, no log
// object (texts are appended to a caller's line). All multi-byte fields are little-endian.
#pragma once

#include <cstdint>
#include <string>

#include "iec60870/iec_types.h"

// ---- Time tags --------------------------------------------------------------------------------
// A time tag carries the calendar parts of UTC plus the zone hours, always standard time: the
// tag's shift is zone hours × 3 600 000 ms, in both directions, summer or not.

// The zone offset in ms: the platform's standard offset west of UTC (seconds × 1000) plus the
// zone hours × 3 600 000 (reads the C library's zone after tzset).
int64_t iec_zone_offset_ms(int zone_hours);
// The shift from UTC to the parts a tag carries for that zone offset (the offset minus the
// platform's standard offset west of UTC): zone hours × 3 600 000.
int64_t iec_tag_shift_ms(int64_t zone_offset_ms);

// CP56Time2a, 7 bytes: ms within the minute (16 bits), minute (bits 0-5), hour (bits 0-4), day
// (bits 0-4), month (bits 0-3), year − 2000 (bits 0-6); invalid, summer-time and day-of-week
// bits 0.
void iec_cp56_write(uint8_t* out, int64_t ms, int64_t shift_ms);
// Any 7 bytes give a time: masked fields, a month or day outside its range carried over as the
// calendar does (month 0 is December of the year before, day 0 the last day of the month before).
int64_t iec_cp56_read(const uint8_t* in, int64_t shift_ms);
// Completion of a 3-byte (CP24Time2a: ms, minute) or 4-byte (CP32Time2a: + hour) tag against
// the reference (the reception time): the reference's hour (or day) with the received parts,
// moved to the hour (day) before when it lies 30 minutes (12 hours) or more after the reference,
// to the one after when that much or more before.
int64_t iec_cp24_complete(const uint8_t* in, int64_t reference_ms, int64_t shift_ms);
int64_t iec_cp32_complete(const uint8_t* in, int64_t reference_ms, int64_t shift_ms);
// The time as its tag carries it (UTC + shift) in a dt_frm format ("%Y.%m.%d %H:%M:%S.%V": %V
// the milliseconds).
std::string iec_time_text(const char* format, int64_t ms, int64_t shift_ms);

// ---- Texts ------------------------------------------------------------------------------------
// A log text with up to three integers (printf format, at most 500 bytes).
std::string iec_format(const char* format, int a, int b = 0, int c = 0);
// Cause of transmission 0..63 as the logs show it ("3(СПОРАДИЧЕСКИ)", "50(частный диапазон)").
std::string iec_cause_text(int cause);
// Cause of initialisation of type 70 (bits 0-6), without the closing parenthesis.
std::string iec_coi_text(int coi);
// Qualifier of interrogation of type 100.
std::string iec_qoi_text(int qoi);
// Qualifier of counter interrogation of type 101 (request part and freeze part).
std::string iec_qcc_text(int qcc);

// ---- Monitored information (kinds 1..7) -------------------------------------------------------
// Element bytes without address and time tag: 1, 1, 2, 3, 3, 5, 5; 0 for another kind.
int iec_element_size(int kind);
// Type identification of a kind with a time tag of 0, 3 or 7 bytes; 0 when there is none.
uint8_t iec_monitored_type(int kind, int tag_len);
// Kind of a monitored type identification (1..7) or 0.
int iec_monitored_kind(uint8_t type);
// Time-tag length of a type identification as received or sent: 3 for 2, 4, 6, 10, 12, 14, 16;
// 7 for 30..32, 34..37, 58, 59 and 103; 0 for the others.
int iec_tag_length(uint8_t type);
// Decodes the element bytes into value and status (time untouched).
void iec_decode_monitored(int kind, const uint8_t* element, muDS& out);
// Writes the element bytes of the value (iec_element_size bytes).
void iec_encode_monitored(int kind, const muDS& value, uint8_t* element);
// Appends the element's log text without the time part: " [%d: %d q%02X" (kind 6: "%.4f").
void iec_log_monitored(std::string& line, int kind, uint32_t ioa, const uint8_t* element);

// ---- Commands (types 45..50, 58, 59) ----------------------------------------------------------
// Command kind (1..6) of a type identification, or 0.
int iec_command_kind(uint8_t type);
// Type identification of a command kind; with time_tag 58 and 59 for kinds 1 and 2.
uint8_t iec_command_type(int kind, bool time_tag);
// Element bytes without address and time tag: 1, 1, 1, 3, 3, 5.
int iec_command_size(int kind);
// Writes the command element of the record (qualifier 0, S/E from the select flag).
void iec_encode_command(const iec_cmd_item& cmd, uint8_t* element);
// Reads value and select flag of a received command element into the record (kind must be set).
void iec_decode_command(const uint8_t* element, iec_cmd_item& cmd);
// Appends the command's log text without the time part.
void iec_log_command(std::string& line, int kind, uint32_t ioa, const uint8_t* element);

// ---- System information -----------------------------------------------------------------------
// Appends the log texts of types 70 (COI byte), 100 (QOI), 101 (QCC).
void iec_log_end_of_init(std::string& line, uint8_t coi);
void iec_log_interrogation(std::string& line, uint8_t qoi);
void iec_log_counter_interrogation(std::string& line, uint8_t qcc);
// Parameter of measured value, types 110..112: element bytes 3, 3, 5 (value, QPM).
int iec_parameter_size(uint8_t type);
void iec_encode_parameter(uint8_t type, float value, uint8_t qpm, uint8_t* element);
void iec_log_parameter(std::string& line, uint8_t type, uint32_t ioa, const uint8_t* element);

// ---- Quantising -------------------------------------------------------------------------------
// The value as a monitored kind 1..7 would carry it (other kinds: unchanged).
double iec_quantise_value(double value, int kind);
// The value as a command kind 1..6 would carry it (other kinds: unchanged).
double iec_quantise_command(double value, int kind);
