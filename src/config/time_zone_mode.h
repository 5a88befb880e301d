// The process-wide time base of written timestamps.
//
// 1: item timestamps are written in UTC; 0: they are converted to local
// time first. The configuration parser's applyTimeZone sets it after a
// task's configuration text was read (the most recent task decides for all
// of them); action execution and the time conversions read it. Starts at 0.
//
// Thread safety: an atomic value; any thread may read or set it.

#ifndef OCTDB_CONFIG_TIME_ZONE_MODE_H_
#define OCTDB_CONFIG_TIME_ZONE_MODE_H_

namespace octdb {

int timeZoneMode();
void setTimeZoneMode(int mode);

}  // namespace octdb

#endif  // OCTDB_CONFIG_TIME_ZONE_MODE_H_
