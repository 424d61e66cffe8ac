#include "qxrtc_common/counted.h"

#include <cstdio>

namespace qxrtc_common {
namespace {

std::atomic<uint64_t> nextSerial{1};

} // namespace

const char *objectKindName(ObjectKind kind)
{
	switch (kind) {
	case ObjectKind::kRoom:
		return "room";
	case ObjectKind::kLocalStream:
		return "local stream";
	case ObjectKind::kRemoteStream:
		return "remote stream";
	case ObjectKind::kParticipant:
		return "participant";
	}
	return "object";
}

Accounting &Accounting::instance()
{
	// Never destroyed: releases may come from static destructors at exit.
	static Accounting *accounting = new Accounting;
	return *accounting;
}

CountedStats Accounting::stats(ObjectKind kind) const
{
	const Kind &k = kinds[static_cast<size_t>(kind)];
	CountedStats stats;
	stats.created = k.created.load();
	stats.live = k.live.load();
	stats.addRefs = k.addRefs.load();
	stats.releases = k.releases.load();
	stats.releasesPastZero = k.releasesPastZero.load();
	stats.addRefsOnDead = k.addRefsOnDead.load();
	return stats;
}

CountedStats Accounting::total() const
{
	CountedStats sum;
	for (int i = 0; i < kObjectKindCount; ++i) {
		const CountedStats part = stats(static_cast<ObjectKind>(i));
		sum.created += part.created;
		sum.live += part.live;
		sum.addRefs += part.addRefs;
		sum.releases += part.releases;
		sum.releasesPastZero += part.releasesPastZero;
		sum.addRefsOnDead += part.addRefsOnDead;
	}
	return sum;
}

void Accounting::reset()
{
	currentEpoch.fetch_add(1, std::memory_order_acq_rel);
	for (Kind &k : kinds) {
		k.created = 0;
		k.live = 0;
		k.addRefs = 0;
		k.releases = 0;
		k.releasesPastZero = 0;
		k.addRefsOnDead = 0;
	}
}

RefCount::RefCount(ObjectKind objectKind)
    : kind(objectKind), madeInEpoch(Accounting::instance().epoch()), serialNumber(nextSerial.fetch_add(1))
{
	Accounting::Kind &counts = Accounting::instance().of(kind);
	counts.created.fetch_add(1);
	counts.live.fetch_add(1);
}

void RefCount::addRef()
{
	Accounting::Kind &counts = Accounting::instance().of(kind);
	if (count.fetch_add(1, std::memory_order_relaxed) <= 0) {
		count.fetch_sub(1, std::memory_order_relaxed);
		counts.addRefsOnDead.fetch_add(1);
		std::fprintf(stderr, "qxrtc: error: addRef on %s #%llu after its last release\n", objectKindName(kind),
			     static_cast<unsigned long long>(serialNumber));
		return;
	}
	if (current()) {
		counts.addRefs.fetch_add(1);
	}
}

void RefCount::release()
{
	Accounting::Kind &counts = Accounting::instance().of(kind);
	const int64_t before = count.fetch_sub(1, std::memory_order_acq_rel);
	if (before <= 0) {
		count.fetch_add(1, std::memory_order_relaxed);
		counts.releasesPastZero.fetch_add(1);
		std::fprintf(stderr, "qxrtc: error: release past zero of %s #%llu\n", objectKindName(kind),
			     static_cast<unsigned long long>(serialNumber));
		return;
	}
	if (current()) {
		counts.releases.fetch_add(1);
		if (before == 1) {
			counts.live.fetch_sub(1);
		}
	}
}

} // namespace qxrtc_common
