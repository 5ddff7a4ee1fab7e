// The daemon's start in the VM, with the driver loaded: an administrator
// registers a user, whose disk is not created yet.
#include "disk_vm.h"
#include "session/system_iface.h"

namespace nrvtest::vm {
namespace {

namespace sys = dbus_iface::system;

using Smoke = DiskVm;

TEST_F(Smoke, ARegisteredUserHasNoDiskYet)
{
    const disk_user alice = add_user("alice");
    test_client session = session_of(alice);
    const client_answer created = session.call(sys::disk_manage::user::is_created());
    EXPECT_TRUE(created.ok) << created.describe();
    EXPECT_EQ(created.status, 2u) << "IsCreated must answer no";
    EXPECT_EQ(status_of(session), disk_status::none);
}

}  // namespace
}  // namespace nrvtest::vm
