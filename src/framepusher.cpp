#include "framepusher.h"

int main()
{
    return 0;
}
