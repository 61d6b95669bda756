// drel::Scheduler: runs the scheduled SQL events of the system database's sysevent table.
//
// One scheduler thread (SchedulerThread) owns one Scheduler. It chooses the enabled event
// with the earliest planned time, waits until the clock reaches that time (or until it is
// woken by a change of the events, or stopped), and then starts each event due at that
// moment on a short-lived thread of its own (RunEvent). A run opens the event's registered
// database, executes the event's action as one SQL statement there as no client, and gives
// the database back. After each start the scheduler deletes the event's record or records
// the run's planned time in last_executed.
//
// Planned times:
//   one-time event (execute_at set): its first occurrence is execute_at, or one interval
//     after it when the event has an interval unit (1 year ... 7 second); a preserved one
//     with an interval then recurs at every further interval. A first occurrence that passed
//     unrun (server stopped, scheduler late) is run once, late, at the next scan, with a log
//     line; later occurrences that passed are skipped.
//   repeating event (execute_at NULL): the occurrences starts + k intervals (k >= 1) while
//     the scan's now lies before ends; occurrences that passed are skipped to the next one in
//     the future. The start at or after ends completes the event.
//   An occurrence at or before last_executed is never planned again.
//
// Waits are computed from the planned time through the process's time zone and last at most
// a minute, after which the events are scanned anew; an event starts only once the clock
// has reached its planned time. A wake-up is followed by a pause of a second (a stop ends it)
// that merges a burst of changes into one scan; the pause never passes the chosen event's
// time. A new start of an event whose earlier run is still going is skipped (and logged).
//
// Locks: every kernel access runs under the kernel lock with no acting client, no client
// handler and no server call-back installed, so an event's statement has no client's rights
// and cannot reach the server's own statements. A run takes no server lock (its log
// settings take the log lock alone). The schedule lock (the server's, handed to the
// constructor) is taken by the scheduler thread only, around each scan and each batch of
// starts, before the kernel lock. The scheduler never waits while it holds a lock.
#pragma once
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Thread_Manager.h>

#include <map>
#include <memory>

#include "LShared/DateTime.h"
#include "LShared/String.h"
#include "Utilities/CalendarFacilities.h"
#include "lkernel/Kernel.h"

namespace drel {

class EventRuns;

// One start of an event, made by the scheduler and owned by the thread of its run, which
// frees it at its end.
struct ScheduledRun {
  // The name of the event's registered database (the linked sysdatabase record's name).
  String databaseName;
  luint32 recID = 0;
  String name;
  String action;
  DateTimeEncoded planned = NeverDateTime;
  // The runs of the scheduler that started it (outlives the scheduler when a run does).
  EventRuns* runs = nullptr;
};

// The schedule of one sysevent record as a scan reads it, with its planned time.
struct EventSchedule {
  bool repeating = false;  // execute_at is NULL
  DateTimeEncoded starts = NeverDateTime;
  DateTimeEncoded ends = NeverDateTime;
  luint32 unit = 0;
  luint16 value = 0;
  DateTimeEncoded planned = NeverDateTime;
  // The planned time is a first occurrence that passed unrun: the start is late.
  bool late = false;
};

class Scheduler {
 public:
  // log: whether notice lines are written (notice was enabled when the thread started).
  Scheduler(ACE_Recursive_Thread_Mutex& scheduleLock, bool log);
  // Waits for the runs still going, at most kStopWaitSeconds (then they are left to end on
  // their own, and runs not begun yet do not begin), and releases the kernel handles. Takes
  // the kernel lock; call it with no lock held, since the runs need the kernel lock to end.
  virtual ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Keeps the system database and resolves its tables, link and fields by name; then the
  // first scan. A missing table or field is logged once and leaves the scheduler idle.
  // Takes the schedule lock, then the kernel lock.
  void SetSystemDatabase(const smart_ptr<lsql::I_SqlDatabase>& system);

  // Thread body of the scheduler; runs until the server restarts or stops, or a stop is
  // requested. Returns 0.
  static ACE_THR_FUNC_RETURN SchedulerThread(void* unused);
  // Thread body of one run; argument a ScheduledRun, which it frees. Returns 0.
  static ACE_THR_FUNC_RETURN RunEvent(void* run);

  // How long a stop waits for the runs still going.
  static const int kStopWaitSeconds = 30;
  // The longest single wait: a missed change or a clock change is caught within it.
  static constexpr lint64 kLongestWaitMs = 60 * 1000;
  // The pause after a wake-up.
  static constexpr lint64 kWakePauseMs = 1000;

 private:
  // One pass of the scheduler thread: the sleep line, the wait, then the due events or a
  // new scan. Takes no lock while it waits.
  void WaitAndRun();
  // The sleep line, when the log flag is set and the chosen event or its time changed since
  // the last one. Returns the seconds until the chosen event's time (0 when it has come), -1
  // when no event is chosen.
  lint64 LogSleep();
  // A reset and a scan, under the schedule lock.
  void Rescan();
  // The schedule and planned time of sysevent's current record. Requires the kernel lock.
  EventSchedule ComputeNext();
  // Chooses the enabled event with the earliest planned time (ties: table order). Takes the
  // kernel lock.
  void FindNextEvent();
  // Reads the chosen record's name, preserve flag, action and database name. Takes the
  // kernel lock.
  void PrepareEvent();
  // Chooses the next enabled record after the chosen one, in table order, planned at the
  // same time. Takes the kernel lock.
  bool NextSameTimeEvent();
  // Scans again with the same now: whether the awaited event is still the one chosen and its
  // time has come. Takes the kernel lock.
  bool CheckDueEvent();
  // Starts the due events, handles their records, then scans again. Takes the schedule lock
  // and, step by step, the kernel lock.
  void RunDueEvents();
  // Starts the chosen event on a thread of its own, unless it has no database, its earlier
  // run is still going, or the thread cannot be made (each logged).
  void StartChosenEvent();
  // Deletes the chosen record when it is completed and not preserved, else writes the planned
  // time into last_executed; flushes the system database, its sync made with the kernel lock
  // let go. Takes the kernel lock.
  void PostExecution();
  // Whether the chosen event has no further start. Requires the kernel lock.
  bool IsCompleted();
  // No chosen event; now is read from the clock.
  void Reset();
  // Milliseconds from the clock to dt (negative once it has passed), through the process's
  // time zone.
  static lint64 MillisecondsUntil(DateTimeEncoded dt);
  // Whether the chosen event's planned time has come.
  bool ChosenIsDue() const;

  ACE_Recursive_Thread_Mutex& mScheduleLock;
  std::unique_ptr<EventRuns> mRuns;
  CalendarFacilities mCalendar;
  bool mLog;
  bool mReady = false;

  smart_ptr<lsql::I_SqlDatabase> mSystem;
  smart_ptr<I_Database> mSystemBase;
  smart_ptr<I_Table> mDatabases;
  smart_ptr<I_Field> mDatabaseName;
  smart_ptr<I_Table> mEvents;
  smart_ptr<I_Link> mEventDatabase;
  smart_ptr<I_TableEx> mEventNavigator;
  smart_ptr<I_Field> mName, mEnabled, mPreserveField, mActionField, mLastExecuted, mExecuteAt,
      mIntervalValue, mIntervalUnit, mStarts, mEnds;

  // The chosen event.
  EventSchedule mSchedule;
  bool mPreserve = false;
  DateTimeEncoded mNow = 0;
  lint64 mSeconds = -1;
  luint32 mRecID = 0;
  String mEventName;
  String mAction;
  String mEventDatabaseName;

  // The starts whose record could not be handled: RecID -> planned time, so that the same
  // occurrence is not started again while its record says nothing of the start.
  std::map<luint32, DateTimeEncoded> mUnrecordedStarts;
  // What the last sleep line and the last empty scan said, so that repeated scans of an
  // unchanged table add no lines.
  luint32 mLoggedRecID = ~0u;
  DateTimeEncoded mLoggedPlanned = 0;
  bool mLoggedEmpty = false;
};

}  // namespace drel
