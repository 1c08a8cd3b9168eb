#include "EngineBridge.h"

namespace tallydesk {

EngineBridge::EngineBridge(DelvoInteraction& engine, QObject* parent) : QObject(parent), m_engine(engine) {}

EngineBridge::~EngineBridge() = default;

void EngineBridge::Register() {}

}  // namespace tallydesk
