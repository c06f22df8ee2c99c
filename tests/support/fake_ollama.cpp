#include "support/fake_ollama.h"
