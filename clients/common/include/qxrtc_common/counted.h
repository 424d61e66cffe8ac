#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "qxrtc_common/counted_stats.h"

namespace qxrtc_common {

// How a kind is named in messages: "room", "local stream", ...
const char *objectKindName(ObjectKind kind);

// Process-wide counts of counted objects, per kind, for the objects of the current epoch
// (a reset starts a new one). Lock-free; lives for the process.
class Accounting {
public:
	struct Kind {
		std::atomic<int64_t> created{0};
		std::atomic<int64_t> live{0};
		std::atomic<int64_t> addRefs{0};
		std::atomic<int64_t> releases{0};
		std::atomic<int64_t> releasesPastZero{0};
		std::atomic<int64_t> addRefsOnDead{0};
	};

	static Accounting &instance();

	Kind &of(ObjectKind kind) { return kinds[static_cast<size_t>(kind)]; }
	uint64_t epoch() const { return currentEpoch.load(std::memory_order_acquire); }
	CountedStats stats(ObjectKind kind) const;
	// The counts of every kind added together.
	CountedStats total() const;

	// Starts a new epoch with every count at zero, the misuse counts included.
	void reset();

private:
	std::array<Kind, kObjectKindCount> kinds;
	std::atomic<uint64_t> currentEpoch{1};
};

// The reference count of one object. Starts at one reference, owned by whoever receives
// the object first. An object is never freed: after its last release it is only marked
// dead, so that a release or add-ref too many finds a count to check instead of freed
// memory. Misuse is reported on stderr and counted, whatever the epoch.
class RefCount {
public:
	explicit RefCount(ObjectKind objectKind);

	void addRef();
	void release();
	bool alive() const { return count.load(std::memory_order_acquire) > 0; }
	uint64_t serial() const { return serialNumber; }

private:
	bool current() const { return Accounting::instance().epoch() == madeInEpoch; }

	const ObjectKind kind;
	const uint64_t madeInEpoch;
	const uint64_t serialNumber;
	std::atomic<int64_t> count{1};
};

// Implements the two counted operations of `Interface` over a RefCount.
template <class Interface> class Counted : public Interface {
public:
	explicit Counted(ObjectKind kind) : refCount(kind) {}
	Counted(const Counted &) = delete;
	Counted &operator=(const Counted &) = delete;

	void addRef() override { refCount.addRef(); }
	void release() override { refCount.release(); }

	bool alive() const { return refCount.alive(); }
	uint64_t serial() const { return refCount.serial(); }

protected:
	~Counted() = default;

private:
	RefCount refCount;
};

} // namespace qxrtc_common
