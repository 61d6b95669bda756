#include "Utilities/Notifications.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "Utilities/GntpNotifier.h"

namespace {

const char* const kKinds[] = {"lServer started", "lServer stopped", "lServer error",
                              "Schedule started", "Schedule finished"};
const char kApplication[] = "lServer";
const char kTitle[] = "lServer";

std::once_flag gCreateOnce;
// Set once inside gCreateOnce and never freed: notifications may still come from threads
// that are ending while the process exits.
std::atomic<GntpNotifier*> gNotifier{nullptr};
std::mutex gHostMutex;
std::string gHost = "localhost";  // guarded by gHostMutex

void Post(const char* kind) {
  if (const GntpNotifier* notifier = gNotifier.load(std::memory_order_acquire))
    notifier->Notify(kind, kTitle, kind);
}

}  // namespace

void SetNotificationHost(const char* host) {
  std::lock_guard<std::mutex> lock(gHostMutex);
  if (!gNotifier.load(std::memory_order_acquire) && host) gHost = host;
}

void InitNotifications() {
  std::call_once(gCreateOnce, [] {
    std::string host;
    {
      std::lock_guard<std::mutex> lock(gHostMutex);
      host = gHost;
    }
    // The constructor registers with the listener; its failures stay on stderr. When the
    // notifier cannot be made (no memory), the notifications do nothing, as promised.
    GntpNotifier* notifier = nullptr;
    try {
      notifier = new GntpNotifier(kGntpTransportTcp, nullptr, kApplication, kKinds, 5,
                                  host.c_str());
    } catch (const std::bad_alloc&) {
    }
    gNotifier.store(notifier, std::memory_order_release);
  });
}

void NotifyServerStarted() { Post(kKinds[0]); }
void NotifyServerStopped() { Post(kKinds[1]); }
void NotifyServerError() { Post(kKinds[2]); }
void NotifyScheduleStarted() { Post(kKinds[3]); }
void NotifyScheduleFinished() { Post(kKinds[4]); }
