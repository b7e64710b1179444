// Lets the committing thread answer its reports before the position
// listener hears of them, so that no acknowledgement waits for the web
// page's work. Only store/ uses this.
#pragma once

#include <vector>

#include "server/store/store.h"

// Until EndDeferringNotices, NotifyPositionListener calls made on this
// thread add the positions to `into` instead of calling the listener.
void BeginDeferringNotices(std::vector<Position>* into);
void EndDeferringNotices();
// The same for NotifyEventListener's events.
void BeginDeferringEvents(std::vector<Event>* into);
void EndDeferringEvents();
