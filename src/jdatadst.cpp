#include "jdatadst.h"
