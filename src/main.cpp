#include "App/InkwrightApp.h"

int main(int argc, char *argv[])
{
    InkwrightApp app(argc, argv);
    return app.run();
}
