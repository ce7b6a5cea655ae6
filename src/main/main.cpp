#include "main/run_app.hpp"

int main() { kuvra::app::run_app(); }
