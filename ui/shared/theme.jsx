import { FluentProvider, webDarkTheme, webLightTheme } from '@fluentui/react-components';
import { createContext, useContext, useEffect, useMemo, useState } from 'react';

const ThemeContext = createContext({ dark: false, setDark: () => {} });
const KEY = 'murl.theme';

function initialDark() {
  try {
    const saved = localStorage.getItem(KEY);
    if (saved === 'dark' || saved === 'light') return saved === 'dark';
  } catch {
    // storage may be unavailable (private windows); the system preference decides
  }
  return window.matchMedia?.('(prefers-color-scheme: dark)').matches ?? false;
}

// The Fluent theme for the whole page, first taken from the system preference; a choice made
// with the theme switch is remembered.
export function ThemeRoot({ children }) {
  const [dark, setDarkState] = useState(initialDark);
  const value = useMemo(
    () => ({
      dark,
      setDark(d) {
        setDarkState(d);
        try {
          localStorage.setItem(KEY, d ? 'dark' : 'light');
        } catch {
          // not remembered; the choice still holds for this page
        }
      },
    }),
    [dark],
  );
  useEffect(() => {
    document.documentElement.style.colorScheme = dark ? 'dark' : 'light';
  }, [dark]);
  return (
    <ThemeContext.Provider value={value}>
      <FluentProvider theme={dark ? webDarkTheme : webLightTheme} style={{ height: '100%' }}>
        {children}
      </FluentProvider>
    </ThemeContext.Provider>
  );
}

export const useTheme = () => useContext(ThemeContext);
