#include "blob.h"
