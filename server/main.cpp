#include <cstdio>

int main()
{
    std::puts("inkwright-server: not built yet");
    return 1;
}
