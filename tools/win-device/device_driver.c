/* A kernel driver that plays slot 0's virtual microphone and camera under Wine, whose
   driver host runs it. The microphone answers its control codes and counts what is written;
   the camera (protocol 100) reports the size, layout and consumer state a test sets and keeps
   the last picture it was sent. Codes of its own let the test set and read these. Only for
   the test world; it is never installed on a real machine. */

#include <ntddk.h>

#define MIC_START 0x222000u
#define MIC_STOP 0x222004u
#define MIC_STATUS 0x222008u
#define MIC_WRITE 0x222010u
#define MIC_COUNTS 0x222800u /* out: u32 starts, u32 writes, u32 bytes (low), u32 bytes (high) */
#define CAMERA_FRAME_LAST 0x22201Cu           /* frame codes of slots 0 to 3 */
#define CAMERA_SET 0x222808u                  /* in: width, height, layout, active */
#define CAMERA_TAKE 0x22280Cu                 /* out: u32 pictures, u32 length, then the pixels */
#define CAMERA_PIXEL_BYTES (3840u * 2160u * 3u + 32u)

/* Filled in by makeDevice during DriverEntry; control compares against it to tell the two devices
   apart. */
static PDEVICE_OBJECT microphoneDevice;
static LONG cameraSettings[4] = {0, 0, 1, 1}; /* width, height, layout, active */
static LONG cameraPictures;
static ULONG cameraLength;
static UCHAR cameraPicture[CAMERA_PIXEL_BYTES];
/* Guards cameraPicture, cameraLength and cameraPictures, so a take sees a count, a length and
   pixels that belong together. */
static LONG cameraLock; /* a spin lock: held only for one copy */

static void lockCamera(void) {
  /* The exchange returns the old value: 0 means the lock was free and is now ours, 1 means keep
     spinning. Acquire pairs with the release in unlockCamera, which makes the last holder's writes
     visible here. */
  while (__atomic_exchange_n(&cameraLock, 1, __ATOMIC_ACQUIRE)) {
  }
}
static void unlockCamera(void) { __atomic_store_n(&cameraLock, 0, __ATOMIC_RELEASE); }

static LONG starts;
static LONG writes;
static LONG64 bytes;

/* Completes the request and hands back the same status for the dispatch routine to return. The
   request must not be touched after IoCompleteRequest, so callers fill the reply first. For these
   buffered codes, information is the number of reply bytes copied back to the caller. */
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

static NTSTATUS cameraControl(PIRP irp, ULONG code, ULONG in, ULONG out, ULONG* buffer) {
  ULONG i;
  if (code == MIC_START || code == MIC_STOP) return finish(irp, STATUS_SUCCESS, 0);
  /* The reply is eight 32-bit words. Active goes in word 3 and layout in word 4, the reverse of
     their order in cameraSettings. */
  if (code == MIC_STATUS) {
    if (out < 32 || !buffer) return finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
    buffer[0] = 100;
    for (i = 0; i < 2; ++i) buffer[1 + i] = (ULONG)cameraSettings[i];
    buffer[3] = (ULONG)cameraSettings[3];
    buffer[4] = (ULONG)cameraSettings[2];
    for (i = 5; i < 8; ++i) buffer[i] = 0; /* interval 0: 30 per second */
    return finish(irp, STATUS_SUCCESS, 32);
  }
  /* Accepts 0x222010, 0x222014, 0x222018 and 0x22201C; the remainder test refuses values between
     them. All four slots overwrite the same stored picture. */
  if (code >= MIC_WRITE && code <= CAMERA_FRAME_LAST && (code - MIC_WRITE) % 4 == 0) {
    /* An oversized frame is cut to the array's size rather than refused. */
    ULONG length = in < CAMERA_PIXEL_BYTES ? in : CAMERA_PIXEL_BYTES;
    lockCamera();
    /* Input and reply share one system buffer, so the pixels must be copied out before the reply
       words overwrite the first 28 bytes. */
    if (buffer) RtlCopyMemory(cameraPicture, buffer, length);
    cameraLength = length;
    ++cameraPictures;
    unlockCamera();
    /* A caller with too little reply room still gets its frame stored and counted, just without
       the settings. */
    if (out < 28 || !buffer) return finish(irp, STATUS_SUCCESS, 0);
    buffer[0] = (ULONG)cameraSettings[0];
    buffer[1] = (ULONG)cameraSettings[1];
    buffer[2] = cameraSettings[0] != 0 && cameraSettings[1] != 0; /* valid */
    buffer[3] = (ULONG)cameraSettings[2];
    for (i = 4; i < 7; ++i) buffer[i] = 0;
    return finish(irp, STATUS_SUCCESS, 28);
  }
  /* A width or height of 0 is accepted and makes later frame replies carry 0 in their valid word. */
  if (code == CAMERA_SET) {
    if (in < 16 || !buffer) return finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
    for (i = 0; i < 4; ++i) cameraSettings[i] = (LONG)buffer[i];
    return finish(irp, STATUS_SUCCESS, 0);
  }
  if (code == CAMERA_TAKE) {
    ULONG length;
    if (out < 8 || !buffer) return finish(irp, STATUS_BUFFER_TOO_SMALL, 0);
    lockCamera();
    /* The pixels are cut to the room left after the two header words: with out = 108 and 500 bytes
       stored, 100 are returned. Taking does not clear the picture, so a reader compares the
       picture count with its last one to spot a new frame. */
    length = cameraLength <= out - 8 ? cameraLength : out - 8;
    buffer[0] = (ULONG)cameraPictures;
    buffer[1] = length;
    RtlCopyMemory(buffer + 2, cameraPicture, length);
    unlockCamera();
    return finish(irp, STATUS_SUCCESS, 8 + length);
  }
  return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

static NTSTATUS WINAPI control(PDEVICE_OBJECT device, PIRP irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  ULONG* buffer = (ULONG*)irp->AssociatedIrp.SystemBuffer;
  /* The camera uses the same numeric codes with other meanings, so the device must be checked
     before the code. */
  if (device != microphoneDevice) return cameraControl(irp, code, in, out, buffer);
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
    /* The samples are not kept; only the input length is added to the total. */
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
      /* The 64-bit total travels as two words: 4294967301 bytes gives 5 here and 1 in the next
         word. */
      buffer[2] = (ULONG)(total & 0xFFFFFFFF);
      buffer[3] = (ULONG)(total >> 32);
      return finish(irp, STATUS_SUCCESS, 16);
    }
    default:
      return finish(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

/* Static because unload needs the names long after DriverEntry has returned. */
static UNICODE_STRING linkNames[2];

/* IoDeleteDevice takes the device off the driver's list, so the loop moves on to the next one
   until none is left. */
static void WINAPI unload(PDRIVER_OBJECT driver) {
  IoDeleteSymbolicLink(&linkNames[0]);
  IoDeleteSymbolicLink(&linkNames[1]);
  while (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
}

/* Creates a named device and the link through which user programs open it. On failure nothing it
   created remains, so the caller only undoes earlier devices. linkName must outlive the call, and
   RtlInitUnicodeString points it at the link text without copying. */
static NTSTATUS makeDevice(PDRIVER_OBJECT driver, const WCHAR* name, const WCHAR* link, UNICODE_STRING* linkName,
                           PDEVICE_OBJECT* made) {
  UNICODE_STRING deviceName;
  NTSTATUS status;
  RtlInitUnicodeString(&deviceName, name);
  RtlInitUnicodeString(linkName, link);
  status = IoCreateDevice(driver, 0, &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, made);
  if (!NT_SUCCESS(status)) return status;
  (*made)->Flags |= DO_BUFFERED_IO;
  status = IoCreateSymbolicLink(linkName, &deviceName);
  if (!NT_SUCCESS(status)) IoDeleteDevice(*made);
  return status;
}

NTSTATUS WINAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  PDEVICE_OBJECT camera = NULL;
  NTSTATUS status;
  (void)registryPath;
  driver->MajorFunction[IRP_MJ_CREATE] = openOrClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = openOrClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = control;
  driver->DriverUnload = unload;
  status = makeDevice(driver, L"\\Device\\TovekWebcamAudio", L"\\DosDevices\\TovekWebcamAudio", &linkNames[0],
                      &microphoneDevice);
  if (!NT_SUCCESS(status)) return status;
  status = makeDevice(driver, L"\\Device\\TovekWebcam", L"\\DosDevices\\TovekWebcam", &linkNames[1], &camera);
  /* A driver whose entry routine fails does not get its unload routine called, so the microphone's
     link and device are removed here; makeDevice has already cleaned up the camera's part. */
  if (!NT_SUCCESS(status)) {
    IoDeleteSymbolicLink(&linkNames[0]);
    IoDeleteDevice(microphoneDevice);
  }
  return status;
}
