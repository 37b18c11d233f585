#include "foundation/qt/QvButton.h"
