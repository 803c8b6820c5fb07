/*
 * Creates a buffer's two archives; one object serves both events and acknowledgements, so it must
 * be freed once.
 */
#include "archives/tm_archive_factory.h"

#include "archives/tm_dbti.h"
#include "archives/tm_dbts.h"

void tm_archive_factory::make(tm_buff& buff, i_archive*& events, i_archive_acks*& acks,
                              i_archive*& measures) {
  tm_dbts* ts = new tm_dbts(&buff);
  events = ts;
  acks = ts;
  measures = new tm_dbti(&buff);
}
