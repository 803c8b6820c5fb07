// Calendar and system signals: their tables, their making at load and the calendar step of the
// timer pass.
#include "signals/tm_auto_sigs.h"

#include "signals/tm_buff.h"
#include "foundation/xq_time.h"

namespace {

// One table row; its position is the calendar index, so the row itself stores no number.
struct calendar_def {
  const char* ident;
  const char* text;
};

// Rows must stay in the order of tm_calendar_index, because lookups, values and list positions all
// share that index. "_YEAR" and "_year" differ only in case and are two separate signals.
const calendar_def calendar_defs[cal_count] = {
    {"_YEAR", "год"},
    {"_MONTH", "месяц"},
    {"_DAY", "день"},
    {"_HOUR", "час"},
    {"_MIN", "минута"},
    {"_SEC", "секунда"},
    {"_wDAY", "деньНедели"},
    {"_mSEC", "миллисек"},
    {"_ISDST", "зима/лето"},
    {"_year", "год2"},
    {"_MONTHDAY", "Месяц+День"},
    {"_HOURMIN", "Час+Минута"},
    {"_mSECmin", "МиллисекМин"},
};

// Rows follow tm_system_index in the same way; an empty unit text means the signal is made without
// a unit.
const tm_system_sig_def system_defs[sys_count] = {
    {"_DB_DISK_FREE", "Свободное место на диске БД (Мб)", 1, "Мб"},
    {"_RESERVE", "Работает резервный", 0, ""},
    {"_RESCON", "Резерв есть", 0, ""},
    {"_DBTSsz", "Объем БД ТС", 1, "Мб"},
    {"_DBTIsz", "Объем БД ТИ", 1, "Мб"},
    {"_DBTS", "Исправность БД ТС", 0, ""},
    {"_DBTI", "Исправность БД ТИ", 0, ""},
    {"_CPU", "Загрузка процессора", 1, "%"},
    {"_GPSD", "Исправность gpsd", 0, ""},
    {"_GPS", "Исправность GPS", 0, ""},
    {"_SAT", "Спутников видно", 1, "шт"},
    {"_SAT_USE", "Спутников используется", 1, "шт"},
    {"_TUTS", "Заглушка состояния ТУ", 0, ""},
    {"_ntpST", "ntp status: 0-err, 1-sync, 2-61sec, 3-59sec, 4-run", 1, ""},
};

// Calendar signals come first in the buffer's list, the system signals after them.
constexpr size_t system_base = cal_count;

// An index past the end gives null, which is how callers see that the signals have not been made
// yet.
tm_auto_sig* list_entry(tm_queue& buff, size_t index) {
  auto& list = buff.system_sigs();
  return index < list.size() ? list[index] : nullptr;
}

// Sets all three records alike, so no reader meets a different starting value; status and time
// stay as they were.
void set_initial_value(tm_sig& sig, double value) {
  sig.current.value = value;
  sig.pending.value = value;
  sig.published.value = value;
}

}  // namespace

// ---- Tables --------------------------------------------------------------------------------

const char* tm_calendar_ident(int i) { return i >= 0 && i < cal_count ? calendar_defs[i].ident : ""; }

const char* tm_calendar_text(int i) { return i >= 0 && i < cal_count ? calendar_defs[i].text : ""; }

// The comparison is exact and case-sensitive, so "_year" gives 9 while "_YEAR" gives 0.
int tm_calendar_index_of(const std::string& ident) {
  for (int i = 0; i < cal_count; ++i) {
    if (ident == calendar_defs[i].ident) return i;
  }
  return -1;
}

const tm_system_sig_def& tm_system_def(int i) {
  // Static, because the function returns a reference that must stay valid after an out-of-range
  // call.
  static const tm_system_sig_def none = {"", "", 0, ""};
  return i >= 0 && i < sys_count ? system_defs[i] : none;
}

void tm_calendar_values(int64_t ms, double out[cal_count]) {
  const xqKIT::xq_local_time t = xqKIT::xq_time_to_local(ms);
  out[cal_YEAR] = t.year;
  out[cal_MONTH] = t.month;
  out[cal_DAY] = t.day;
  out[cal_HOUR] = t.hour;
  out[cal_MIN] = t.minute;
  out[cal_SEC] = t.second;
  out[cal_wDAY] = t.weekday;
  out[cal_mSEC] = t.msec;
  out[cal_ISDST] = t.dst;
  // The combined values are 16-bit numbers as the devices that read them expect.
  out[cal_year] = static_cast<int16_t>(t.year - 2000);
  // The month sits in the high byte and the day in the low one: 31 December gives 12 * 256 + 31 =
  // 3103.
  out[cal_MONTHDAY] = static_cast<uint16_t>(t.month * 256 + t.day);
  out[cal_HOURMIN] = static_cast<uint16_t>(t.hour * 256 + t.minute);
  // Second 59 with 999 ms gives 59999, which still fits an unsigned 16-bit number but would
  // overflow a signed one.
  out[cal_mSECmin] = static_cast<uint16_t>(t.second * 1000 + t.msec);
}

// ---- Making --------------------------------------------------------------------------------

void tm_auto_make_signals(tm_buff& buff, const tm_auto_host& host) {
  for (int i = 0; i < cal_count; ++i) {
    tm_auto_sig* sig = host.add_system(buff, static_cast<size_t>(i), calendar_defs[i].ident,
                                       calendar_defs[i].text, sig_type_int, nullptr);
    // -1 is no date part: an expression can tell that the calendar is not computed yet.
    set_initial_value(*sig, -1.0);
  }
  for (int i = 0; i < sys_count; ++i) {
    const tm_system_sig_def& d = system_defs[i];
    // An empty unit becomes null here, without asking the host.
    const std::string* unit = d.unit[0] != '\0' ? host.unit_text(d.unit) : nullptr;
    // The offset keeps the two groups apart in the shared list: _RESCON, system index 2, lands at
    // 13 + 2 = 15.
    host.add_system(buff, system_base + static_cast<size_t>(i), d.ident, d.text, d.kind, unit);
  }
}

tm_auto_sig* tm_calendar_signal(tm_queue& buff, int i) {
  // The upper bound matters even when the list is longer: index 13 would otherwise return the
  // first system signal.
  if (i < 0 || i >= cal_count) return nullptr;
  return list_entry(buff, static_cast<size_t>(i));
}

tm_auto_sig* tm_system_signal(tm_queue& buff, int i) {
  // A negative index must stop here, since -1 plus the base would reach the last calendar signal.
  if (i < 0 || i >= sys_count) return nullptr;
  return list_entry(buff, system_base + static_cast<size_t>(i));
}

// ---- Marking -------------------------------------------------------------------------------

bool tm_auto_mark_used_calendar(tm_buff& buff) {
  bool any = false;
  for (int i = 0; i < cal_count; ++i) {
    tm_auto_sig* sig = tm_calendar_signal(buff, i);
    // Unused signals are skipped without clearing their flag; the loop runs on after a hit because
    // each used signal needs its own mark.
    if (sig == nullptr || buff.used_signal(sig) == nullptr) continue;
    sig->used = 1;
    any = true;
  }
  return any;
}

bool tm_auto_mark_rescon(tm_buff& buff) {
  tm_auto_sig* sig = tm_system_signal(buff, sys_RESCON);
  if (sig == nullptr || buff.used_signal(sig) == nullptr) return false;
  sig->used = 1;
  return true;
}

bool tm_auto_calendar_needed(tm_queue& buff) {
  for (int i = 0; i < cal_count; ++i) {
    const tm_auto_sig* sig = tm_calendar_signal(buff, i);
    if (sig != nullptr && sig->used != 0) return true;
  }
  return false;
}

// Reads only the flag set by tm_auto_mark_rescon, so the dependency search is not repeated here.
bool tm_auto_rescon_armed(tm_queue& buff) {
  const tm_auto_sig* sig = tm_system_signal(buff, sys_RESCON);
  return sig != nullptr && sig->used != 0;
}

// ---- Timer pass: calendar step -----------------------------------------------------------

void tm_auto_calendar_updates(tm_queue& buff, int64_t now_ms, tm_upd_list& out) {
  double values[cal_count];
  // All parts come from one time, so the values of a pass belong together even at a minute or day
  // change.
  tm_calendar_values(now_ms, values);
  for (int i = 0; i < cal_count; ++i) {
    tm_auto_sig* sig = tm_calendar_signal(buff, i);
    // The starting -1 differs from an hour of 0, so midnight is still reported on the first pass.
    // The current record is only compared here, so a second call before the update is applied
    // appends it again.
    if (sig == nullptr || sig->used == 0 || sig->current.value == values[i]) continue;
    push_update(out, sig, muDS{values[i], 0, 0, now_ms});
  }
}
