// The port-setting warnings of device components.
#include "devices/common/tm_port_warnings.h"

#include <string>

#include "core/tm_ref.h"
#include "core/tm_registry.h"
#include "foundation/xq_log.h"
#include "signals/tm_buff.h"

void warn_address_size_ignored(tm_ref& component, int32_t address_size, tm_buff* buff) {
  // Tested left to right: the log is asked for only on a non-null buffer, and a size of 1 returns
  // before either pointer matters.
  if (address_size == 1 || buff == nullptr || buff->log() == nullptr) return;
  buff->log()->war("Параметр '" + param_display_name("kpsz") + "' игнорируется" +
                   component.error_prefix(0));
}
