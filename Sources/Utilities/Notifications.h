// Notifications of the server's life to the local GNTP listener.
//
// None of these ever fails towards the caller; when the notifier could not
// be created they do nothing.
#pragma once

// Creates the process's one notifier on the first call; later calls do nothing.
// Called at the beginning of every server open, under the server lock.
void InitNotifications();
// "lServer started": once, on the first start, after the listeners and the pool are open.
void NotifyServerStarted();
// "lServer stopped": at the beginning of every stop and restart clean-up.
void NotifyServerStopped();
// "lServer error": a listener, the SSL certificate and key, or the pool failed to open.
void NotifyServerError();
