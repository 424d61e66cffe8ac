/*
 * Keeps one process-wide holder and a first-come line of waiting owners, all under one mutex. A
 * request takes a free turn at once or joins the line; a release passes the turn to the front
 * entry and calls its callback. Owners are only compared as addresses, never dereferenced.
 */
#include "publisher/client_turn.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

namespace client_turn {
namespace {

struct Waiting {
	const void *owner;
	std::function<void()> granted;
};

struct Turns {
	std::mutex mutex;
	const void *holder = nullptr;
	std::deque<Waiting> line;
};

// Never destroyed: a publisher may go after static destruction has begun.
Turns &turns()
{
	static Turns *const instance = new Turns;
	return *instance;
}

} // namespace

bool request(const void *owner, std::function<void()> granted)
{
	Turns &current = turns();
	std::lock_guard lock(current.mutex);
	if (current.holder == owner) {
		return true;
	}
	if (!current.holder) {
		current.holder = owner;
		return true;
	}
	const bool waiting = std::any_of(current.line.begin(), current.line.end(),
					 [owner](const Waiting &entry) { return entry.owner == owner; });
	if (!waiting) {
		current.line.push_back({owner, std::move(granted)});
	}
	return false;
}

bool holds(const void *owner)
{
	Turns &current = turns();
	std::lock_guard lock(current.mutex);
	return owner && current.holder == owner;
}

void release(const void *owner)
{
	if (!owner) {
		return;
	}
	Turns &current = turns();
	std::lock_guard lock(current.mutex);
	if (current.holder != owner) {
		// Not the holder, so at most a place in line is given up and nobody is granted.
		std::erase_if(current.line, [owner](const Waiting &entry) { return entry.owner == owner; });
		return;
	}
	current.holder = nullptr;
	if (current.line.empty()) {
		return;
	}
	Waiting next = std::move(current.line.front());
	current.line.pop_front();
	// Set before the callback runs, so the new owner already holds the turn when the news arrives.
	current.holder = next.owner;
	next.granted();
}

} // namespace client_turn
