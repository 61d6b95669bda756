#include "Utilities/Notifications.h"

// The notifier is not connected yet: every call does nothing.
void InitNotifications() {}
void NotifyServerStarted() {}
void NotifyServerStopped() {}
void NotifyServerError() {}
