// Opens the extraction-log window, or brings it forward when it exists.

export async function openUnpackLogsWindow(): Promise<void> {
  const { WebviewWindow } = await import('./shell/webviewWindow');
  try {
    const existing = await WebviewWindow.getByLabel('unpack-logs');
    if (existing) {
      await existing.setFocus();
      return;
    }
    const win = new WebviewWindow('unpack-logs', {
      url: '/?view=unpack-logs',
      title: 'Unpack Logs',
      width: 900,
      height: 700,
      resizable: true,
    });
    await win.once('vessiq://error', (e) => {
      console.error('Error opening unpack logs window:', e.payload);
    });
  } catch (e) {
    console.error('Error opening unpack logs window:', e);
  }
}
