// The contract suite against the Janus client library, with the sandbox's Janus behind it.

#include <gtest/gtest.h>

#include "contract_suite.h"
#include "qxrtc_janus/janus_stats.h"

namespace qxtest {
namespace {

QxrtcJanusStats stats()
{
	QxrtcJanusStats filled{};
	filled.structSize = sizeof(filled);
	qxrtc_janus_stats(&filled);
	return filled;
}

class JanusBackend final : public ContractBackend {
public:
	const char *name() const override { return "janus"; }
	void reset() override {}
	int64_t liveObjects() const override { return stats().liveObjects; }
	int64_t misuses() const override
	{
		const QxrtcJanusStats now = stats();
		return now.releasesPastZero + now.addRefsOnDead;
	}
};

JanusBackend janus;

INSTANTIATE_TEST_SUITE_P(Janus, ClientContract, ::testing::Values(&janus),
			 [](const ::testing::TestParamInfo<ContractBackend *> &backend) {
				 return backend.param->name();
			 });

} // namespace

} // namespace qxtest
