#include "App/InkwrightApp.h"
#include "Foundation/LargeAllocations.h"

int main(int argc, char *argv[])
{
    keepLargeAllocationsMapped(); // before anything large is allocated
    InkwrightApp app(argc, argv);
    return app.run();
}
