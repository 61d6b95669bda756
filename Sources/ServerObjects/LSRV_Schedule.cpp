#include "ServerObjects/LSRV_Schedule.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Thread_Mutex.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "LNETW_Trace.h"
#include "LShared/DTFormat.h"
#include "Utilities/LSRV_LoggableText.h"
#include "ServerObjects/LSRV_AfterChange.h"
#include "ServerObjects/LSRV_KernelSyncs.h"
#include "ServerObjects/LSRV_Server.h"
#include "LShared/Exceptions.h"
#include "Utilities/Notifications.h"
#include "ServerObjects/SchedulerThread.h"

namespace drel {

// The threads of a scheduler's runs and the events whose run is going. Shared by the
// scheduler and its runs; when a stop gives up waiting for a run, it is left to that run.
// Its mutex is innermost: nothing else is taken while it is held.
class EventRuns {
 public:
  ACE_Thread_Manager& Threads() { return mThreads; }
  // Marks the event as running; false when its earlier run is still going.
  bool Begin(luint32 recID) {
    ACE_Guard<ACE_Thread_Mutex> guard(mLock);
    return mPending.insert(recID).second;
  }
  void End(luint32 recID) {
    ACE_Guard<ACE_Thread_Mutex> guard(mLock);
    mPending.erase(recID);
  }
  size_t Count() {
    ACE_Guard<ACE_Thread_Mutex> guard(mLock);
    return mPending.size();
  }
  // The stop no longer waits: runs that have not begun their statement do not begin it.
  void Abandon() {
    ACE_Guard<ACE_Thread_Mutex> guard(mLock);
    mAbandoned = true;
  }
  bool Abandoned() {
    ACE_Guard<ACE_Thread_Mutex> guard(mLock);
    return mAbandoned;
  }

 private:
  ACE_Thread_Mutex mLock;
  std::set<luint32> mPending;
  bool mAbandoned = false;
  ACE_Thread_Manager mThreads;
};

namespace {

// The kernel lock with no client acting: no acting client id, no client handler, no
// server call-back and no client's statement time limit, whatever the last request
// installed. Every kernel access of the scheduler and of its runs is made under one of these.
class LSRV_SCOPED_CAPABILITY NoClientKernel {
 public:
  NoClientKernel() LSRV_ACQUIRE(gKernelLock) {
    gKernelLock.acquire();
    ActAsNoClient();
  }
  ~NoClientKernel() LSRV_RELEASE() { gKernelLock.release(); }
  NoClientKernel(const NoClientKernel&) = delete;
  NoClientKernel& operator=(const NoClientKernel&) = delete;

  // Runs work with the kernel lock let go, and takes it back with no client acting (the
  // sessions' requests ran meanwhile), also when work raises: the runs' syncs. The analysis
  // cannot follow a level given back and taken again within one call.
  void WithoutLock(const std::function<void()>& work) LSRV_NO_THREAD_SAFETY_ANALYSIS {
    struct Retake {
      ~Retake() {
        gKernelLock.acquire();
        ActAsNoClient();
      }
    } retake;
    gKernelLock.release();
    work();
  }

 private:
  static void ActAsNoClient() {
    SetClientID(0);
    SetStatementTimeLimit(0);
    gpCurrentClientHandler = nullptr;
    lsql::SetServer(nullptr);
  }
};

// A name or location as log lines show it.
std::string Shown(const String& s) { return wire::LogText(s); }
// An error's text as log lines show it.
std::string ErrorText(const xException& error) { return LoggableError(error.get_ErrorCode(), error.get_ErrorString()); }

// The planned time as log lines show it.
std::string PlannedText(DateTimeEncoded dt) {
  char text[25];
  return Convert_datetime_str_fast(dt, kDateYMD, '-', ':', text);
}

// The event's action as it may be logged (quoted literals masked: an action may carry a
// password).
std::string ActionText(const String& action) { return LoggableStatement(action); }

void LogBroken(const String& name, const String& action, const xException* error) {
  if (error)
    wire::LogLine(LM_ERROR, "Event '%s' ('%s') is broken: %d, ('%s')", Shown(name).c_str(), ActionText(action).c_str(),
                  int(error->get_ErrorCode()), ErrorText(*error).c_str());
  else
    wire::LogLine(LM_ERROR, "Event '%s' ('%s') is broken: ('Unknown error')", Shown(name).c_str(),
                  ActionText(action).c_str());
}

void LogRunError(const ScheduledRun& run, const String& database, const xException* error) {
  if (error)
    wire::LogLine(LM_ERROR, "Event '%s' for database '%s' ('%s') error: %d, ('%s')", Shown(run.name).c_str(),
                  Shown(database).c_str(), ActionText(run.action).c_str(), int(error->get_ErrorCode()),
                  ErrorText(*error).c_str());
  else
    wire::LogLine(LM_ERROR, "Event '%s' for database '%s' ('%s') error: ('Unknown')", Shown(run.name).c_str(),
                  Shown(database).c_str(), ActionText(run.action).c_str());
}

// The one way an event's action reaches the kernel: the client-SQL entry point that a
// client's SqlExecute uses, so that an action is confined exactly as a client's statement
// and runs under the statement time limit a client's connection gets
// (MaxExecutionClientTimeout), so that no action holds the kernel lock past it. Requires the
// kernel lock (with no client acting).
void ExecuteAction(const LSRV_Server& server, lsql::I_SqlDatabase& database, const String& action) {
  struct TimeLimit {
    explicit TimeLimit(luint32 minutes) {
      SetStatementTimeLimit(luint32(std::min<std::uint64_t>(std::uint64_t(minutes) * 60000u, 0xFFFFFFFFu)));
    }
    ~TimeLimit() { SetStatementTimeLimit(0); }
  } limit(server.get_MaxExecutionClientTimeout());
  database.SqlExecute(action, smart_ptr<ArrayOfValues>());
}

// Opens the run's database; null (after the broken line) when it cannot be opened. Requires
// the kernel lock.
smart_ptr<LSRV_Database_wrap> OpenEventDatabase(LSRV_Server& server, const ScheduledRun& run) LSRV_REQUIRES(gKernelLock) {
  try {
    return server.OpenRegisteredDatabase(run.databaseName, nullptr, nullptr, nullptr);
  } catch (const xException& error) {
    LogBroken(run.name, run.action, &error);
  } catch (...) {
    LogBroken(run.name, run.action, nullptr);
  }
  return nullptr;
}

// The run's statement and what follows it, then the database given back. Whether the
// statement succeeded. Requires the kernel lock (with no client acting), held by kernel, which
// the sync after a change and the fold of a log before the release's close let go.
bool ExecuteRun(LSRV_Server& server, const ScheduledRun& run, const smart_ptr<LSRV_Database_wrap>& holder,
                bool notice, NoClientKernel& kernel) LSRV_REQUIRES(gKernelLock) {
  String database;
  bool succeeded = false;
  try {
    const smart_ptr<lsql::I_SqlDatabase> sql = holder->get_SqlDatabase();
    database = sql->get_BaseDatabase()->get_Name();
    if (notice)
      wire::LogLine(LM_NOTICE, "Event '%s' started. Planned on '%s' for database '%s", Shown(run.name).c_str(),
                    PlannedText(run.planned).c_str(), Shown(database).c_str());
    ExecuteAction(server, *sql, run.action);
    const smart_ptr<lsql::I_SqlDatabase> active = lsql::GetLocalConnection()->get_ActiveDatabase();
    if (active)
      LSRV_AfterDataChange(server, active->get_BaseDatabase(),
                           [&kernel](const std::function<void()>& work) { kernel.WithoutLock(work); });
    if (notice)
      wire::LogLine(LM_NOTICE, "Event '%s' finished. Planned on '%s' for database '%s'", Shown(run.name).c_str(),
                    PlannedText(run.planned).c_str(), Shown(database).c_str());
    succeeded = true;
  } catch (const xException& error) {
    LogRunError(run, database, &error);
  } catch (...) {
    LogRunError(run, database, nullptr);
  }
  try {
    // The last use of a database unregistered meanwhile closes it: its log is folded in with
    // the kernel lock let go (drel::CloseWithLogFolded), nobody reaching the database
    // meanwhile (out of the registry's map, with no user).
    const LSRV_KernelSyncsWithoutLocks unlocked([&kernel](const std::function<void()>& work) { kernel.WithoutLock(work); });
    server.ReleaseDatabase(holder.get());
  } catch (const xException& error) {
    LogRunError(run, database, &error);
  } catch (...) {
    LogRunError(run, database, nullptr);
  }
  return succeeded;
}

bool Stopping(const LSRV_Server& server) {
  const luint32 state = server.get_State();
  return state == kStateRestarting || state == kStateShuttingDown || IsSchedulerStopRequested();
}

}  // namespace

// ---- construction

Scheduler::Scheduler(ACE_Recursive_Thread_Mutex& scheduleLock, bool log)
    : mScheduleLock(scheduleLock), mRuns(new EventRuns), mLog(log) {
  Reset();
}

Scheduler::~Scheduler() {
  const ACE_Time_Value bound(kStopWaitSeconds);
  if (mRuns->Threads().wait(&bound, false, false) == -1) {
    // A run still holds or awaits the kernel lock; the rest of the stop waits for that lock
    // in its turn. The runs keep their bookkeeping and threads for the rest of the process.
    wire::LogLine(LM_ERROR, "Scheduler: %d event run(s) still going after %d seconds; the stop goes on.",
                  int(mRuns->Count()), kStopWaitSeconds);
    mRuns->Abandon();
    (void)mRuns.release();
  }
  NoClientKernel kernel;
  mName = mEnabled = mPreserveField = mActionField = mLastExecuted = mExecuteAt = mIntervalValue = mIntervalUnit = mStarts =
      mEnds = mDatabaseName = nullptr;
  mEventNavigator = nullptr;
  mEventDatabase = nullptr;
  mEvents = mDatabases = nullptr;
  mSystemBase = nullptr;
  mSystem = nullptr;
}

void Scheduler::SetSystemDatabase(const smart_ptr<lsql::I_SqlDatabase>& system) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> schedule(mScheduleLock);
  {
    NoClientKernel kernel;
    mSystem = system;
    const char* missing = nullptr;
    try {
      mSystemBase = system ? system->get_BaseDatabase() : nullptr;
      if (mSystemBase) {
        mDatabases = mSystemBase->get_Table(String("sysdatabase"));
        mEvents = mSystemBase->get_Table(String("sysevent"));
        mEventDatabase = mSystemBase->get_Link(String("Lnk_sysevent_sysdatabase"));
      }
      if (!mSystemBase) missing = "master";
      else if (!mDatabases) missing = "sysdatabase";
      else if (!mEvents) missing = "sysevent";
      else if (!mEventDatabase) missing = "Lnk_sysevent_sysdatabase";
      if (!missing) {
        mEventNavigator = QueryInterfaceCast<I_TableEx>(mEvents);
        mDatabaseName = mDatabases->get_Field(String("name"));
        const struct {
          smart_ptr<I_Field>* field;
          const char* name;
        } fields[] = {{&mName, "name"},
                      {&mEnabled, "enabled"},
                      {&mPreserveField, "preserve_on_completion"},
                      {&mActionField, "action"},
                      {&mLastExecuted, "last_executed"},
                      {&mExecuteAt, "execute_at"},
                      {&mIntervalValue, "interval_value"},
                      {&mIntervalUnit, "interval_unit"},
                      {&mStarts, "starts"},
                      {&mEnds, "ends"}};
        if (!mDatabaseName) missing = "sysdatabase.name";
        for (const auto& row : fields) {
          *row.field = mEvents->get_Field(String(row.name));
          if (!*row.field && !missing) missing = row.name;
        }
        if (!mEventNavigator && !missing) missing = "sysevent navigator";
      }
    } catch (const xException& error) {
      wire::LogLine(LM_ERROR, "Scheduler: the system database cannot be read: %d, ('%s')", int(error.get_ErrorCode()),
                    ErrorText(error).c_str());
      missing = "";
    }
    if (missing && *missing)
      wire::LogLine(LM_ERROR, "Scheduler: the system database has no '%s'; no event is run.", missing);
    mReady = missing == nullptr;
  }
  Reset();
  FindNextEvent();
}

// ---- time

lint64 Scheduler::MillisecondsUntil(DateTimeEncoded dt) {
  lint64 at = 0;
  if (!DateTimeToUnixMilliseconds(dt, &at))
    // No moment of the time zone: compare the wall times, and look again after the longest
    // wait.
    return GetCurrentDateTime() >= dt ? 0 : kLongestWaitMs;
  const ACE_Time_Value now = ACE_OS::gettimeofday();
  return at - (lint64(now.sec()) * 1000 + now.usec() / 1000);
}

bool Scheduler::ChosenIsDue() const {
  return mRecID != 0 && mSchedule.planned != NeverDateTime && MillisecondsUntil(mSchedule.planned) <= 0;
}

void Scheduler::Reset() {
  mRecID = 0;
  mSeconds = -1;
  mSchedule = EventSchedule();
  mPreserve = false;
  mEventName = mAction = mEventDatabaseName = String();
  mNow = GetCurrentDateTime();
}

// ---- the scan

EventSchedule Scheduler::ComputeNext() {
  EventSchedule s;
  s.repeating = mExecuteAt->get_IsNull();
  s.unit = mIntervalUnit->get_Value()->get_ULong();
  s.value = luint16(mIntervalValue->get_Value()->get_ULong());
  // An occurrence at or before the last start is never planned again.
  DateTimeEncoded from = mNow;
  DateTimeEncoded lastStart = NeverDateTime;
  if (!mLastExecuted->get_IsNull()) lastStart = mLastExecuted->get_Value()->get_LLong();
  const auto unrecorded = mUnrecordedStarts.find(mEvents->get_RecID());
  if (unrecorded != mUnrecordedStarts.end() && (lastStart == NeverDateTime || unrecorded->second > lastStart))
    lastStart = unrecorded->second;
  if (lastStart != NeverDateTime && lastStart >= from) from = lastStart + 1;

  if (!s.repeating) {
    const DateTimeEncoded at = mExecuteAt->get_Value()->get_LLong();
    const DateTimeEncoded first = mCalendar.NextOccurrence(at, at, s.value, s.unit);
    if (first != NeverDateTime && first < mNow && (lastStart == NeverDateTime || lastStart < first)) {
      s.planned = first;
      s.late = true;
    } else {
      s.planned = mCalendar.NextOccurrence(from, at, s.value, s.unit);
    }
    return s;
  }
  s.starts = mStarts->get_Value()->get_LLong();
  s.ends = mEnds->get_Value()->get_LLong();
  // A series whose start lies ahead is planned from its start on, as a scan after the start
  // would plan it; the start itself is no occurrence.
  if (mNow < s.ends) s.planned = mCalendar.NextOccurrence(std::max(from, s.starts), s.starts, s.value, s.unit);
  return s;
}

void Scheduler::FindNextEvent() {
  mRecID = 0;
  mSchedule = EventSchedule();
  mSeconds = -1;
  if (!mReady) return;
  bool chosen = false;
  {
    NoClientKernel kernel;
    try {
      if (!mEvents->FirstRecord()) {
        if (mLog && !mLoggedEmpty) wire::LogLine(LM_NOTICE, "No events found");
        mLoggedEmpty = true;
        return;
      }
      mLoggedEmpty = false;
      do {
        if (!mEnabled->get_Value()->get_Boolean()) continue;
        const EventSchedule s = ComputeNext();
        if (s.planned < mSchedule.planned) {
          mSchedule = s;
          mRecID = mEvents->get_RecID();
        }
      } while (mEvents->NextRecord());
      chosen = mRecID != 0;
    } catch (...) {
      Reset();
      wire::LogLine(LM_ERROR, "Sceduler: event selecting error.");
      return;
    }
  }
  if (chosen) PrepareEvent();
}

void Scheduler::PrepareEvent() {
  NoClientKernel kernel;
  mEventName = mAction = mEventDatabaseName = String();
  try {
    if (!mEvents->put_RecID(mRecID)) return;
    mEventName = mName->get_Value()->get_String();
    mPreserve = mPreserveField->get_Value()->get_Boolean();
    mAction = mActionField->get_Value()->get_String();
    const smart_ptr<Set> linked = mEventDatabase->FindLinked(mRecID, mEvents, mDatabases, 1);
    const std::vector<luint32> records = linked ? linked->get_Items() : std::vector<luint32>();
    if (!records.empty() && mDatabases->put_RecID(records.front()))
      mEventDatabaseName = mDatabaseName->get_Value()->get_String();
  } catch (const xException& error) {
    LogBroken(mEventName, mAction, &error);
    mEventDatabaseName = String();
  } catch (...) {
    LogBroken(mEventName, mAction, nullptr);
    mEventDatabaseName = String();
  }
}

bool Scheduler::NextSameTimeEvent() {
  const luint32 after = mRecID;
  mRecID = 0;
  if (after == 0 || mSchedule.planned == NeverDateTime) return false;
  const DateTimeEncoded planned = mSchedule.planned;
  bool chosen = false;
  {
    NoClientKernel kernel;
    try {
      // By RecID, not from the current record: the record after which to go on may just
      // have been deleted.
      for (luint32 r = mEventNavigator->NavNext(after); r != 0 && !chosen; r = mEventNavigator->NavNext(r)) {
        if (!mEvents->put_RecID(r) || !mEnabled->get_Value()->get_Boolean()) continue;
        const EventSchedule s = ComputeNext();
        if (s.planned != planned) continue;
        mSchedule = s;
        mRecID = r;
        chosen = true;
      }
    } catch (...) {
      Reset();
      wire::LogLine(LM_ERROR, "Sceduler: event selecting error.");
      return false;
    }
  }
  if (chosen) PrepareEvent();
  return chosen;
}

bool Scheduler::CheckDueEvent() {
  const luint32 awaited = mRecID;
  try {
    FindNextEvent();
  } catch (...) {
    Reset();
    wire::LogLine(LM_ERROR, "Sceduler: check event error.");
    return false;
  }
  return mRecID != 0 && mRecID == awaited && ChosenIsDue();
}

void Scheduler::Rescan() {
  ACE_Guard<ACE_Recursive_Thread_Mutex> schedule(mScheduleLock);
  Reset();
  FindNextEvent();
}

// ---- starts

void Scheduler::RunDueEvents() {
  ACE_Guard<ACE_Recursive_Thread_Mutex> schedule(mScheduleLock);
  if (!CheckDueEvent()) return;
  do {
    StartChosenEvent();
    PostExecution();
  } while (NextSameTimeEvent());
  Reset();
  FindNextEvent();
}

void Scheduler::StartChosenEvent() {
  const std::string planned = PlannedText(mSchedule.planned);
  if (mEventDatabaseName.isEmpty()) {
    // No sysdatabase record is linked: the event names no registered database.
    const xInternalError error(drel::kErrNotRegistered, mEventDatabaseName);
    LogBroken(mEventName, mAction, &error);
    return;
  }
  if (mSchedule.late)
    wire::LogLine(LM_WARNING, "Event '%s' missed its planned time '%s' and runs now.", Shown(mEventName).c_str(),
                  planned.c_str());
  if (!mRuns->Begin(mRecID)) {
    wire::LogLine(LM_WARNING, "Event '%s' is still running: its start planned on '%s' is skipped.",
                  Shown(mEventName).c_str(), planned.c_str());
    return;
  }
  ScheduledRun* run = new ScheduledRun;
  run->databaseName = mEventDatabaseName;
  run->recID = mRecID;
  run->name = mEventName;
  run->action = mAction;
  run->planned = mSchedule.planned;
  run->runs = mRuns.get();
  if (mRuns->Threads().spawn(&Scheduler::RunEvent, run, THR_NEW_LWP | THR_DETACHED) == -1) {
    wire::LogLine(LM_ERROR, "Event '%s' could not be started: no thread for its run.", Shown(mEventName).c_str());
    mRuns->End(mRecID);
    delete run;
  }
}

void Scheduler::PostExecution() {
  NoClientKernel kernel;
  try {
    if (!mPreserve && IsCompleted()) {
      mEvents->DeleteRecord(mRecID);
    } else if (mEvents->put_RecID(mRecID)) {
      // The record is loaded first: UpdateRecord writes every field of the record buffer
      // that differs from the stored record.
      smart_ptr<I_Value> last = mLastExecuted->get_Value(kForChange);
      last->put_IsNull(false);
      last->put_LLong(mSchedule.planned);
      mEvents->UpdateRecord(mRecID);
    }
    // Committed here, synced with the kernel lock let go: the sessions are served meanwhile.
    LSRV_FlushWithoutLocks(mSystemBase, [&kernel](const std::function<void()>& work) { kernel.WithoutLock(work); });
    mUnrecordedStarts.erase(mRecID);
  } catch (...) {
    mUnrecordedStarts[mRecID] = mSchedule.planned;
    Reset();
    wire::LogLine(LM_ERROR, "Sceduler: post-execution event error.");
  }
}

bool Scheduler::IsCompleted() {
  if (!mSchedule.repeating) return true;
  return mCalendar.NextOccurrence(mSchedule.planned, mSchedule.starts, mSchedule.value, mSchedule.unit) >=
         mSchedule.ends;
}

// ---- one run

ACE_THR_FUNC_RETURN Scheduler::RunEvent(void* argument) {
  std::unique_ptr<ScheduledRun> run(static_cast<ScheduledRun*>(argument));
  LSRV_Server& server = *LSRV_Server_Singleton::instance();
  server.ApplyLogSettings();
  const bool notice = wire::LogEnabled(LM_NOTICE);
  smart_ptr<LSRV_Database_wrap> holder;
  {
    NoClientKernel kernel;
    if (!run->runs->Abandoned()) holder = OpenEventDatabase(server, *run);
  }
  bool succeeded = false;
  if (holder) {
    // The notifications talk to the listener: never under the kernel lock.
    NotifyScheduleStarted();
    NoClientKernel kernel;
    succeeded = ExecuteRun(server, *run, holder, notice, kernel);
    holder = nullptr;
  }
  if (succeeded) NotifyScheduleFinished();
  run->runs->End(run->recID);
  return 0;
}

// ---- the scheduler thread

lint64 Scheduler::LogSleep() {
  if (mRecID == 0 || mSchedule.planned == NeverDateTime) {
    mSeconds = -1;
  } else {
    const lint64 ms = MillisecondsUntil(mSchedule.planned);
    mSeconds = ms <= 0 ? 0 : (ms + 999) / 1000;
  }
  const luint32 recID = mSeconds == -1 ? 0 : mRecID;
  if (mLog && (recID != mLoggedRecID || mSchedule.planned != mLoggedPlanned)) {
    if (recID == 0)
      wire::LogLine(LM_NOTICE, "Scheduler sleeps waiting for '%s' %s", "nothing", "forever");
    else
      wire::LogLine(LM_NOTICE, "Scheduler sleeps waiting for '%s' %s", Shown(mEventName).c_str(),
                    ("until '" + Shown(mCalendar.AddSecondsToString(mSchedule.planned, 0)) + "'").c_str());
  }
  mLoggedRecID = recID;
  mLoggedPlanned = mSchedule.planned;
  return mSeconds;
}

void Scheduler::WaitAndRun() {
  const bool chosen = LogSleep() != -1;
  if (chosen && ChosenIsDue()) {
    RunDueEvents();
    return;
  }
  const lint64 until = chosen ? MillisecondsUntil(mSchedule.planned) : kLongestWaitMs;
  switch (WaitForScheduler(std::min(until, kLongestWaitMs))) {
    case SchedulerWait::kStopped:
      return;
    case SchedulerWait::kTimedOut:
      break;
    case SchedulerWait::kWoken: {
      // Changes come in bursts: one scan after a short pause sees them all. The pause ends
      // by the chosen event's time at the latest.
      const lint64 pause = chosen ? std::max<lint64>(0, std::min(kWakePauseMs, MillisecondsUntil(mSchedule.planned)))
                                  : kWakePauseMs;
      if (!PauseScheduler(pause)) return;
      ClearSchedulerWakeUp();
      break;
    }
  }
  if (chosen && ChosenIsDue())
    RunDueEvents();
  else
    Rescan();
}

ACE_THR_FUNC_RETURN Scheduler::SchedulerThread(void*) {
  LSRV_Server& server = *LSRV_Server_Singleton::instance();
  // ACE keeps the log settings per thread.
  server.ApplyLogSettings();
  bool log = false;
  smart_ptr<lsql::I_SqlDatabase> system;
  {
    NoClientKernel kernel;
    log = wire::LogEnabled(LM_NOTICE);
    const smart_ptr<LSRV_Database_wrap> holder = server.get_SystemDatabase();
    if (holder) system = holder->get_SqlDatabase();
  }
  std::unique_ptr<Scheduler> scheduler(new Scheduler(server.get_Services().get_ScheduleLock(), log));
  scheduler->SetSystemDatabase(system);
  {
    NoClientKernel kernel;
    system = nullptr;
  }
  while (!Stopping(server)) scheduler->WaitAndRun();
  if (log) wire::LogLine(LM_NOTICE, "Scheduler thread exit. ");
  // Waits for the runs still going, with no lock held.
  scheduler.reset();
  return 0;
}

}  // namespace drel
