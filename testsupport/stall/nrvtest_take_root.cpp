// nrvtest_take_root: installed set-user-root, it takes root wholly (every
// user and group id 0), as a privilege tool does for the command it runs;
// then writes "root" to its standard output and waits to be killed. Exits
// 1 when it cannot.
#include <unistd.h>

int main()
{
    if (::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0)
        return 1;
    static const char root[] = "root\n";
    if (::write(STDOUT_FILENO, root, sizeof(root) - 1) != sizeof(root) - 1)
        return 1;
    for (;;)
        ::pause();
}
