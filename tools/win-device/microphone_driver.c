/* A kernel driver that plays slot 0's virtual microphone under Wine, whose driver host runs
   it: it answers the microphone's control codes and counts what is written, and a code of
   its own tells a test those counts. Only for the test world; it is never installed on a
   real machine. */

#include <ntddk.h>

#define MIC_START 0x222000u
#define MIC_STOP 0x222004u
#define MIC_STATUS 0x222008u
#define MIC_WRITE 0x222010u
#define MIC_COUNTS 0x222800u /* out: u32 starts, u32 writes, u32 bytes (low), u32 bytes (high) */

static LONG starts;
static LONG writes;
static LONG64 bytes;

static NTSTATUS finish(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static NTSTATUS WINAPI openOrClose(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  return finish(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS WINAPI control(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  ULONG* buffer = (ULONG*)irp->AssociatedIrp.SystemBuffer;
  switch (code) {
    case MIC_START:
      __atomic_fetch_add(&starts, 1, __ATOMIC_RELAXED);
      return finish(irp, STATUS_SUCCESS, 0);
    case MIC_STOP:
      return finish(irp, STATUS_SUCCESS, 0);
    case MIC_STATUS:
      if (out < 4 || !buffer) return finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
      buffer[0] = 1; /* ready */
      return finish(irp, STATUS_SUCCESS, 4);
    case MIC_WRITE:
      __atomic_fetch_add(&writes, 1, __ATOMIC_RELAXED);
      __atomic_fetch_add(&bytes, (LONG64)in, __ATOMIC_RELAXED);
      if (out < 8 || !buffer) return finish(irp, STATUS_SUCCESS, 0);
      buffer[0] = 0;
      buffer[1] = 0; /* nothing queued: played at once */
      return finish(irp, STATUS_SUCCESS, 8);
    case MIC_COUNTS: {
      if (out < 16 || !buffer) return finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
      LONG64 total = __atomic_load_n(&bytes, __ATOMIC_RELAXED);
      buffer[0] = (ULONG)__atomic_load_n(&starts, __ATOMIC_RELAXED);
      buffer[1] = (ULONG)__atomic_load_n(&writes, __ATOMIC_RELAXED);
      buffer[2] = (ULONG)(total & 0xFFFFFFFF);
      buffer[3] = (ULONG)(total >> 32);
      return finish(irp, STATUS_SUCCESS, 16);
    }
    default:
      return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

static UNICODE_STRING linkName;

static void WINAPI unload(PDRIVER_OBJECT driver) {
  IoDeleteSymbolicLink(&linkName);
  if (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS WINAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  (void)registryPath;
  UNICODE_STRING deviceName;
  PDEVICE_OBJECT device = NULL;
  RtlInitUnicodeString(&deviceName, L"\\Device\\TovekWebcamAudio");
  RtlInitUnicodeString(&linkName, L"\\DosDevices\\TovekWebcamAudio");
  driver->MajorFunction[IRP_MJ_CREATE] = openOrClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = openOrClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = control;
  driver->DriverUnload = unload;
  NTSTATUS status = IoCreateDevice(driver, 0, &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  device->Flags |= DO_BUFFERED_IO;
  status = IoCreateSymbolicLink(&linkName, &deviceName);
  if (!NT_SUCCESS(status)) IoDeleteDevice(device);
  return status;
}
