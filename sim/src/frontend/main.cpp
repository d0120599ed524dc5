#include "frontend/app.h"

int main(int argc, char** argv) { return ev40::run_app(argc, argv); }
