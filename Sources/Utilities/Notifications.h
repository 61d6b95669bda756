// Notifications of the server's life to the local GNTP listener.
//
// None of these ever fails towards the caller; when the notifier could not
// be created they do nothing. Thread safe: any thread may notify at any time.
#pragma once

// Creates the process's one notifier on the first call, which registers the application
// "lServer" and its five kinds with the listener; later calls do nothing.
// Called at the beginning of every server open, under the server lock.
void InitNotifications();
// "lServer started": once, on the first start, after the listeners and the pool are open.
void NotifyServerStarted();
// "lServer stopped": at the beginning of every stop and restart clean-up.
void NotifyServerStopped();
// "lServer error": a listener, the SSL certificate and key, or the pool failed to open.
void NotifyServerError();
// "Schedule started": an event run begins. Called with the kernel lock held.
void NotifyScheduleStarted();
// "Schedule finished": an event run's statement succeeded. Called with the kernel lock held.
void NotifyScheduleFinished();

// The listener's host text for the notifier that the first InitNotifications makes:
// "localhost" unless changed here, "name:port" selects another port. Only before the first
// InitNotifications (tests point it at a listener of their own); later calls change nothing.
void SetNotificationHost(const char* host);
