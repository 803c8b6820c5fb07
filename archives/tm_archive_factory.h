// The archives a signal buffer runs with: the events archive (with its acknowledgements) and
// the measurements archive, made when the buffer's engine first starts in work mode and owned
// by the buffer from then on.
#pragma once

#include "signals/tm_archive.h"

class tm_archive_factory : public i_archive_factory {
public:
  void make(tm_buff& buff, i_archive*& events, i_archive_acks*& acks,
            i_archive*& measures) override;
};
