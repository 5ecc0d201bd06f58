// The GObject type of the test port device, registered once per program.
#include "tests/producer/GenApiPortDevice.h"

G_DEFINE_TYPE(OrtPortDevice, ort_port_device, ARV_TYPE_DEVICE)

static void ort_port_device_init(OrtPortDevice*) {}

static void ort_port_device_class_init(OrtPortDeviceClass* klass)
{
    ArvDeviceClass* device_class = ARV_DEVICE_CLASS(klass);
    device_class->read_memory = genapi_test::PortRead;
    device_class->write_memory = genapi_test::PortWrite;
    device_class->read_register = genapi_test::PortReadRegister;
    device_class->write_register = genapi_test::PortWriteRegister;
    device_class->get_genicam = genapi_test::PortGenicam;
}
