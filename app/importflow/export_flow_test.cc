#include "app/importflow/importflow.h"
