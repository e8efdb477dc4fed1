/*
 * Creates the shared centre on first use and never deletes it.
 */
#include "app/core/NotificationCenter.h"

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter;
  return *center;
}
