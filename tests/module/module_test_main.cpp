// The module tests' main: one libobs for the whole program, stopped after the last test.

#include <gtest/gtest.h>

#include "module_host.h"

namespace {

class ModuleHostEnvironment : public ::testing::Environment {
public:
	void TearDown() override { qxmoduletest::stopModuleHost(); }
};

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new ModuleHostEnvironment);
	return RUN_ALL_TESTS();
}
