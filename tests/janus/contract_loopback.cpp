// The contract suite against the loopback.

#include <gtest/gtest.h>

#include "contract_suite.h"
#include "qxrtc_loopback/loopback_control.h"

namespace qxtest {
namespace {

class LoopbackBackend final : public ContractBackend {
public:
	const char *name() const override { return "loopback"; }
	void reset() override { qxrtc_loopback::reset(); }
	int64_t liveObjects() const override { return qxrtc_loopback::countedStats().live; }
	int64_t misuses() const override
	{
		// One snapshot feeds both terms, so the sum counts bad releases and bad add-refs as of the
		// same call.
		const qxrtc_loopback::CountedStats stats = qxrtc_loopback::countedStats();
		return stats.releasesPastZero + stats.addRefsOnDead;
	}
};

LoopbackBackend loopback;

// The lambda ends each test name in the backend's name(), as in "/loopback"; GoogleTest accepts
// just letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Loopback, ClientContract, ::testing::Values(&loopback),
			 [](const ::testing::TestParamInfo<ContractBackend *> &backend) {
				 return backend.param->name();
			 });

} // namespace

} // namespace qxtest
