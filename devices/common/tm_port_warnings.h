// Warnings a device component writes when it checks the "port" it sits under: port settings the
// device has no use for are ignored, and the configuration's author is told so in the signal
// buffer's log instead of the check failing.
//
// Threads: the loading thread (the components' check). The helpers keep no state.
#pragma once

#include <cstdint>

class tm_buff;
class tm_ref;

// The device uses one-byte addresses whatever the port says: when the port's address size
// ("kpsz") is not 1, the warning "Параметр '" + display name of "kpsz" + "' игнорируется" +
// component.error_prefix(0) goes into the buffer's log. Nothing when buff or its log is null.
void warn_address_size_ignored(tm_ref& component, int32_t address_size, tm_buff* buff);
