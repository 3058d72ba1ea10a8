/*
 * Claims the instance name through a lock; failing to open it and finding it held give different
 * codes, and either is recorded whatever the log switch says.
 */
#include "webapi/instance.h"

#include "webapi/eventlog.h"
#include "webapi/resultcodes.h"

namespace webapi {

int InstanceGuard::acquire(const std::string& instanceName) {
  int code = 0;
  if (!lock_.open(instanceName))
    code = kEventFailed;
  else if (!lock_.tryLock())
    code = kInstanceExists;
  if (code != 0) {
    std::string where = locationTag(__LINE__, "tq_main", "isFirstInstance");
    reportEvent(resultMessage(code, &where), kRecordError);
  }
  return code;
}

}  // namespace webapi
