/*
 * Keeps a pointer to each counted object in one process-wide list that is never destroyed itself,
 * whatever runs at exit.
 */
#include "counted_objects.h"

#include <mutex>
#include <vector>

namespace qxrtc_janus {
namespace {

struct Kept {
	std::mutex mutex;
	std::vector<const void *> objects; // guarded by `mutex`
};

Kept &kept()
{
	static Kept *const instance = new Kept;
	return *instance;
}

} // namespace

void keepCounted(const void *object)
{
	Kept &all = kept();
	std::lock_guard lock(all.mutex);
	all.objects.push_back(object);
}

} // namespace qxrtc_janus
