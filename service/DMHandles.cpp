// Per-connection handle tables of the daemon and the grace period of the tables whose connection ended.
#include "DMHandles.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace quillon {

THandleTable::THandleTable(THandleTable&& other) noexcept
    : Contexts(std::move(other.Contexts)), Cards(std::move(other.Cards)), Renewed(std::move(other.Renewed))
{
    // A moved-from std::unordered_map is only valid with unspecified contents, so these explicit
    // clears are what guarantee the source ends up empty.
    other.Contexts.clear();
    other.Cards.clear();
    other.Renewed.clear();
}

THandleTable& THandleTable::operator=(THandleTable&& other) noexcept
{
    Contexts = std::move(other.Contexts);
    Cards = std::move(other.Cards);
    Renewed = std::move(other.Renewed);
    other.Contexts.clear();
    other.Cards.clear();
    other.Renewed.clear();
    return *this;
}

void THandleTable::AddCard(uint32_t card, uint32_t context, std::string reader, TClock::time_point now)
{
    // A card number that is already present is overwritten, and its Since restarts at `now`.
    Cards[card] = TCard{context, std::move(reader), now};
}

void THandleTable::RemoveContext(uint32_t context)
{
    Contexts.erase(context);
    Renewed.erase(context);
    // Cards are matched by the context they were added under, so cards of other contexts stay.
    std::erase_if(Cards, [context](const auto& entry) { return entry.second.Context == context; });
}

void THandleTable::Absorb(THandleTable&& other)
{
    // merge moves only keys this table lacks. If both tables hold context 7, this table keeps its
    // own entry, and the clear below drops the other one.
    Contexts.merge(other.Contexts);
    Cards.merge(other.Cards);
    Renewed.merge(other.Renewed);
    other.Contexts.clear();
    other.Cards.clear();
    other.Renewed.clear();
}

void THandleTable::Release(
    TPcscApi& pcsc, TClock::time_point now,
    const std::function<void(const std::string& what, size_t handles, TClock::duration held)>& report)
{
    // Since starts at max, so the first std::min takes the card's own time. For example, cards of
    // one reader since t=10 and t=4 give Handles 2, Since 4, and held = now - 4.
    struct TReader
    {
        size_t Handles = 0;
        TClock::time_point Since = TClock::time_point::max();
    };
    // Sorted by name, so that the log reads the same way every time.
    std::map<std::string, TReader> readers;
    for (const auto& [card, entry] : Cards) {
        pcsc.Disconnect(card, pcsc::RESET_CARD);
        TReader& reader = readers[entry.Reader];
        ++reader.Handles;
        reader.Since = std::min(reader.Since, entry.Since);
    }
    Cards.clear();
    TClock::time_point contextsSince = TClock::time_point::max();
    for (const auto& [context, since] : Contexts) {
        // Released through ContextFor, so a renewed context frees the PC/SC layer's current
        // context rather than the client's stale number.
        pcsc.ReleaseContext(ContextFor(context));
        contextsSince = std::min(contextsSince, since);
    }
    // The count is taken before the clear, for the contexts line of the report.
    const size_t contexts = Contexts.size();
    Contexts.clear();
    Renewed.clear();
    // Without a report, everything is still freed; only the lines are skipped.
    if (!report)
        return;
    for (const auto& [name, reader] : readers)
        report(name, reader.Handles, now - reader.Since);
    // An empty name marks the contexts line; Free tells the two kinds of line apart by it.
    if (contexts > 0)
        report({}, contexts, now - contextsSince);
}

TDMSessions::TDMSessions(TPcscApi& pcsc, int graceMs, TReport report)
    : Pcsc(pcsc), Grace(std::max(graceMs, 0)), Report(std::move(report))
{
}

TDMSessions::~TDMSessions()
{
    Stop();
}

void TDMSessions::Start()
{
    std::lock_guard lock(Mutex);
    Stopping = false;
    // Stopping is reset, so the sessions can run again after Stop. A thread is started only when
    // none is running.
    if (!Reaper.joinable() && Grace.count() > 0)
        Reaper = std::thread(&TDMSessions::ReaperLoop, this);
}

void TDMSessions::Stop()
{
    std::list<TWaiting> left;
    {
        std::lock_guard lock(Mutex);
        Stopping = true;
        // The tables are taken out under the lock and freed after the join, outside it. The join
        // also waits for a table the thread may still be freeing.
        left.swap(Tables);
    }
    Changed.notify_all();
    if (Reaper.joinable())
        Reaper.join();
    for (TWaiting& waiting : left)
        Free(waiting);
}

void TDMSessions::Leave(const std::string& client, const std::string& peer, THandleTable&& table)
{
    if (table.Empty())
        return;
    TWaiting waiting{client, peer, std::move(table), THandleTable::TClock::now() + Grace};
    {
        std::lock_guard lock(Mutex);
        // A table is queued only while the thread is running; otherwise it is freed here, after
        // the lock is released.
        if (!Stopping && Reaper.joinable()) {
            Tables.push_back(std::move(waiting));
            Changed.notify_all();
            return;
        }
    }
    Free(waiting);
}

bool TDMSessions::TakeUp(const std::string& client, uint32_t handle, bool card, THandleTable& into)
{
    std::lock_guard lock(Mutex);
    for (auto it = Tables.begin(); it != Tables.end(); ++it) {
        // The first table of this client that holds the handle wins.
        if (it->Client != client || !(card ? it->Table.HasCard(handle) : it->Table.HasContext(handle)))
            continue;
        // The whole table: a client that comes back carries on with its context and its cards alike.
        into.Absorb(std::move(it->Table));
        Tables.erase(it);
        return true;
    }
    return false;
}

size_t TDMSessions::Waiting() const
{
    std::lock_guard lock(Mutex);
    return Tables.size();
}

void TDMSessions::Free(TWaiting& waiting)
{
    waiting.Table.Release(Pcsc, THandleTable::TClock::now(),
                          [&](const std::string& reader, size_t handles, THandleTable::TClock::duration held) {
                              if (!Report)
                                  return;
                              // For example, 1500 ms held is printed as "1.5 s".
                              const double seconds = std::chrono::duration<double>(held).count();
                              char text[512];
                              if (reader.empty())
                                  std::snprintf(text, sizeof text, "Released %zu context%s held %.1f s", handles,
                                                handles == 1 ? "" : "s", seconds);
                              else
                                  std::snprintf(text, sizeof text,
                                                "Released reader \"%s\", %zu card handle%s held %.1f s", reader.c_str(),
                                                handles, handles == 1 ? "" : "s", seconds);
                              try {
                                  Report(text, waiting.Peer);
                              } catch (...) {
                                  // The handles are freed whether or not the line could be written.
                              }
                          });
}

void TDMSessions::ReaperLoop()
{
    std::unique_lock lock(Mutex);
    for (;;) {
        if (Stopping)
            return;
        if (Tables.empty()) {
            // Sleeps until Leave queues a table or Stop sets Stopping; the loop then checks both
            // again.
            Changed.wait(lock);
            continue;
        }
        // The front has the earliest deadline, because each Leave appends now plus the same Grace.
        const auto deadline = Tables.front().Deadline;
        if (THandleTable::TClock::now() < deadline) {
            // This wakes at the deadline or on a notification; the loop re-checks Stopping and the
            // front, which also covers spurious wake-ups.
            Changed.wait_until(lock, deadline);
            continue;
        }
        // Freed outside the lock: the PC/SC calls may take a while, and connections must meanwhile be able to take
        // up their own tables. A table once taken off the list can no longer be taken up.
        TWaiting expired = std::move(Tables.front());
        Tables.pop_front();
        lock.unlock();
        try {
            Free(expired);
        } catch (...) {
            // Out of memory while freeing: this table is lost, the thread that frees everybody's is not.
        }
        // The lock is taken again before the loop reads Stopping and Tables.
        lock.lock();
    }
}

} // namespace quillon
